#!/bin/sh
# The file(1) magic entry names the test image and a zero-sized image, and
# does not take files that only begin with "R24" for rastelimage files; the
# README's file(1) command, with the entry's installed path replaced by
# MAGIC, prints what the README shows. Exits 77 (skipped) without file(1).
#
#   magic_test.sh RASTELTOBMP MAGIC README
set -u
bin=$1 magic=$2 readme=$3
command -v file >/dev/null || { echo "file(1) not installed"; exit 77; }

dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
"$bin" maketest >/dev/null || exit 1

failed=0
# name|content (printf format; empty: the test image)|what file(1) says
while IFS='|' read -r name content expected; do
  [ -n "$content" ] && printf "$content" >"$name"
  got=$(file -b -m "$magic" "$name")
  if [ "$got" != "$expected" ]; then
    echo "$name: expected '$expected', got '$got'"
    failed=1
  fi
done <<'CASES'
test.rastel||rastelimage 24-bit image data, 512 x 256
empty.rastel|R24\000\000\000\000\000\000\000\000|rastelimage 24-bit image data, 0 x 0
wide.rastel|R24\377\377\377\000\001\000\000\000|rastelimage 24-bit image data, 16777215 x 1
text.txt|R24 is the road to the coast.\n|ASCII text
too_wide.bin|R24\000\000\000\001\001\000\000\000|data
negative.bin|R24\377\377\377\377\001\000\000\000|data
too_high.bin|R24\001\000\000\000\000\000\000\001|data
lower_r.bin|r24\002\000\000\000\001\000\000\000|data
depth_16.bin|R16\002\000\000\000\001\000\000\000|data
CASES

# The block is one "$ COMMAND" line and what it prints.
sed -n '/<!-- console: magic -->/,/^```$/p' "$readme" | sed '1,2d;$d' >block.txt
command=$(sed -n 's/^\$ //p' block.txt)
[ -n "$command" ] || { echo "no file(1) command in $readme"; exit 1; }
"$bin" o test.rastel test.bmp >/dev/null || exit 1
installed=/usr/local/share/rasteltobmp/rastelimage.magic
sed 1d block.txt >expected.txt
sh -c "$(printf '%s\n' "$command" | sed "s|$installed|$magic|")" >got.txt 2>&1
if ! cmp -s expected.txt got.txt; then
  echo "the README's file(1) command prints otherwise (< README, > run):"
  diff expected.txt got.txt
  failed=1
fi
exit $failed
