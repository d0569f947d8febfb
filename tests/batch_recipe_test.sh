#!/bin/sh
# Runs the README's batch recipe, as it stands there, on a folder with good
# files, a file that is not a rastelimage, a truncated file and an output
# that cannot be created. Each failure must give one line "FILE: message",
# whichever stream the message went to, and the recipe must exit non-zero.
# Then the README's examples: the console block, whose commands must print
# what it shows, and the standard-stream commands, which must give the BMP
# a file conversion gives.
#
#   batch_recipe_test.sh RASTELTOBMP README
set -u
bin=$1 readme=$2

block() {  # the block after the line <!-- NAME -->
  sed -n "/<!-- $1 -->/,/^\`\`\`\$/p" "$readme" | sed '1,2d;$d'
}
recipe=$(block "recipe: batch")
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

PATH=$(cd "$(dirname "$bin")" && pwd):$PATH
export PATH
sh -c "$recipe" >out.txt 2>&1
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

# A console block is "$ COMMAND" lines, each followed by what it prints;
# output without a final newline runs into the next "$ ". The commands run
# in one shell, so that `$?` is the status of the one before.
mkdir console && cd console || exit 1
block "console: use" >expected.txt
sed 's/\$ /\n$ /g' expected.txt | sed -n 's/^\$ //p' >commands.txt
[ -s commands.txt ] || { echo "no console block in $readme"; failed=1; }
n=0
while IFS= read -r command; do
  n=$((n + 1))
  printf 's=$?; printf "$ "; sed -n %dp commands.txt; (exit $s); %s\n' "$n" "$command"
done <commands.txt >replay.sh
sh replay.sh >got.txt 2>&1
if ! cmp -s expected.txt got.txt; then
  echo "the README's console block prints otherwise (< README, > run):"
  diff expected.txt got.txt
  failed=1
fi
cd .. || exit 1

# The standard-stream commands, on photo.rastel.
block "recipe: streams" >streams.sh
[ -s streams.sh ] || { echo "no standard-stream commands in $readme"; failed=1; }
cp test.rastel photo.rastel
"$bin" o test.rastel test.bmp >/dev/null || exit 1
sh streams.sh >streams.txt 2>&1 || { echo "the standard-stream commands failed:"; cat streams.txt; failed=1; }
cmp -s photo.bmp test.bmp || { echo "rasteltobmp o - - gave another BMP than a file conversion"; failed=1; }
if command -v file >/dev/null && ! grep -q '/dev/stdin: PC bitmap' streams.txt; then
  echo "the BMP written to a pipe is not a BMP to file(1):"
  cat streams.txt
  failed=1
fi
exit $failed
