#!/bin/sh
# The file(1) magic entry names the test image and a zero-sized image, and
# does not take files that only begin with "R24" for rastelimage files.
# Exits 77 (skipped) without file(1).
#
#   magic_test.sh RASTELTOBMP MAGIC
set -u
bin=$1 magic=$2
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
exit $failed
