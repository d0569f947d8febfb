#!/bin/sh
# Runs the README's batch recipe, as it stands there, on a folder with good
# files, a file that is not a rastelimage, a truncated file and an output
# that cannot be created. Each failure must give one line "FILE: message",
# whichever stream the message went to, and the recipe must exit non-zero.
#
#   batch_recipe_test.sh RASTELTOBMP README
set -u
bin=$1 readme=$2

# The recipe is the sh block after the marker line.
recipe=$(sed -n '/<!-- batch recipe -->/,/^```$/p' "$readme" | sed '1,2d;$d')
[ -n "$recipe" ] || { echo "no batch recipe in $readme"; exit 1; }

dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir -p "photos/sub dir" photos/blocked.bmp
"$bin" maketest >/dev/null || exit 1
cp test.rastel photos/good.rastel
cp test.rastel "photos/sub dir/good 2.rastel"
cp test.rastel photos/blocked.rastel
printf 'not an image' >"photos/sub dir/bad.rastel"
printf 'R24\002\000\000\000\001\000\000\000abc' >photos/short.rastel

PATH=$(dirname "$bin"):$PATH sh -c "$recipe" >out.txt 2>&1
status=$?

failed=0
LC_ALL=C sort out.txt >got.txt
cat >expected.txt <<'LINES'
photos/blocked.rastel: BMP_24_WRITE - Fatal error! Could not open the output file.
photos/short.rastel: Warning: pixel data is truncated; missing bytes were set to 255.
photos/sub dir/bad.rastel: Does not appear to be a rastelimage file.
LINES
if ! cmp -s expected.txt got.txt; then
  echo "unexpected output:"; diff expected.txt got.txt
  failed=1
fi
if [ "$status" -eq 0 ]; then
  echo "the recipe exited 0 although files failed"
  failed=1
fi
for bmp in photos/good.bmp "photos/sub dir/good 2.bmp" photos/short.bmp; do
  [ -f "$bmp" ] || { echo "missing $bmp"; failed=1; }
done
[ ! -e "photos/sub dir/bad.bmp" ] || { echo "a BMP was written for the bad file"; failed=1; }
exit $failed
