#!/bin/sh
# On a file system without hard links (FAT, or exFAT through FUSE where the
# kernel has no FAT), an existing OUTPUT is replaced whole, not copied into:
# a handle opened on it before the run still reads the old bytes, and no
# hidden file is left beside it. Needs root, a loop device and mkfs.vfat
# (or mkfs.exfat and mount.exfat-fuse).
#   windows_no_links_test.sh PROGRAM WINE
program=$1
wine=$2
work=$(mktemp -d)
loop=
cleanup() {
  # Lazily: wine's server may still hold a file there for a while.
  cd / && umount -l "$work/mnt" 2>/dev/null
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
skip() {
  echo "$1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to mount a FAT image"
mkdir "$work/mnt" && truncate -s 16M "$work/fat.img" || exit 1
if command -v mkfs.vfat >/dev/null && mkfs.vfat "$work/fat.img" >/dev/null &&
  mount -o loop "$work/fat.img" "$work/mnt" 2>/dev/null; then
  echo "on vfat"
elif command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null &&
  mkfs.exfat "$work/fat.img" >/dev/null 2>&1 && loop=$(losetup -f --show "$work/fat.img") &&
  mount.exfat-fuse "$loop" "$work/mnt" >/dev/null 2>&1; then
  echo "on exFAT through FUSE"
else
  skip "needs a loop device and mkfs.vfat (or mkfs.exfat and exfat-fuse)"
fi
cd "$work/mnt" || exit 1
touch a || exit 1
if ln a b 2>/dev/null; then
  skip "the file system has hard links"
fi
rm -f a
"$wine" "$program" maketest >/dev/null 2>&1
"$wine" "$program" o test.rastel "$work/expected.bmp" >/dev/null 2>&1
head -c 5000 /dev/urandom >"$work/old"
cp "$work/old" out.bmp
exec 3<out.bmp
"$wine" "$program" o test.rastel out.bmp >/dev/null 2>&1
status=$?
old_read=$(cmp -s /dev/fd/3 "$work/old" && echo yes)
exec 3<&-
# Ignored: a file unlinked while open that FUSE keeps under a name of its own.
left=$(ls -A | grep -v '^\.fuse_hidden' | tr '\n' ' ')
if [ $status -ne 0 ] || ! cmp -s out.bmp "$work/expected.bmp" || [ -z "$old_read" ] ||
  [ "$left" != "out.bmp test.rastel " ]; then
  echo "status $status, OUTPUT $(cmp -s out.bmp "$work/expected.bmp" || echo "not ")the BMP," \
    "the old handle $([ -n "$old_read" ] || echo "not ")on the old bytes, left: $left"
  exit 1
fi
echo "an existing OUTPUT replaced whole, nothing left beside it"
