#!/bin/sh
# The Windows build, run under wine, against the Linux build on the same
# inputs: the BMP file, standard output, standard error and the exit status
# of each run, byte for byte.
#   same_as_linux_test.sh LINUX_PROGRAM WINDOWS_PROGRAM WINE CORPUS
wine=$3
if [ ! -x "$1" ] || ! command -v "$wine" >/dev/null 2>&1; then
  echo "needs a Linux build of the program at '$1' and wine at '$wine'"
  exit 1
fi
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
linux=$(absolute "$1")
windows=$(absolute "$2")
corpus=$(absolute "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/linux" "$work/windows" "$work/inputs"
cp "$corpus"/*.rastel "$work/inputs/"
(cd "$work/inputs" && "$linux" maketest >/dev/null)
# Row padding, and every byte value in the pixels.
{ printf 'R24\007\000\000\000\005\000\000\000'; head -c 105 /dev/urandom; } >"$work/inputs/padded.rastel"
# A folder as OUTPUT, and a symbolic link to a file in another folder.
for side in linux windows; do
  mkdir "$work/$side/folder" "$work/$side/target"
  echo old >"$work/$side/target/real.bmp"
  ln -s target/real.bmp "$work/$side/link.bmp"
done

failed=0
runs=0
# Every name below the current directory, with the target of each link and
# the checksum of each file.
state() {
  find . -mindepth 1 | LC_ALL=C sort | while read -r name; do
    if [ -L "$name" ]; then
      echo "$name -> $(readlink "$name")"
    elif [ -f "$name" ]; then
      echo "$name $(cksum <"$name")"
    else
      echo "$name/"
    fi
  done
}

# compare NAME ARGS...: the same run by both programs, each in its own
# directory, which must then hold the same: the output, the files and links
# there, standard output and error, and the status.
compare() {
  name=$1
  shift
  (cd "$work/linux" && "$linux" "$@" >stdout 2>stderr </dev/null; echo $? >status)
  (cd "$work/windows" && "$wine" "$windows" "$@" >stdout 2>stderr </dev/null; echo $? >status)
  for file in stdout stderr status out.bmp test.rastel target/real.bmp; do
    if [ -e "$work/linux/$file" ] || [ -e "$work/windows/$file" ]; then
      if ! cmp -s "$work/linux/$file" "$work/windows/$file"; then
        echo "differs: $file of $name ($*)"
        failed=1
      fi
    fi
  done
  if [ "$(cd "$work/linux" && state)" != "$(cd "$work/windows" && state)" ]; then
    echo "the folders differ after $name ($*):"
    (cd "$work/linux" && state) >"$work/linux.state"
    (cd "$work/windows" && state) >"$work/windows.state"
    diff "$work/linux.state" "$work/windows.state"
    failed=1
  fi
  rm -f "$work"/linux/stdout "$work"/linux/stderr "$work"/linux/status "$work"/linux/out.bmp \
    "$work"/windows/stdout "$work"/windows/stderr "$work"/windows/status "$work"/windows/out.bmp
  runs=$((runs + 1))
}

for input in "$work"/inputs/*.rastel; do
  name=$(basename "$input")
  compare "$name" o "../inputs/$name" out.bmp
  compare "$name into standard output" o "../inputs/$name" -
done
compare "a missing input" o ../inputs/missing.rastel out.bmp
compare "a folder as OUTPUT" o ../inputs/test.rastel folder
compare "a link to a file" o ../inputs/test.rastel link.bmp
compare "the input as OUTPUT" o ../inputs/test.rastel ../inputs/test.rastel
compare "maketest" maketest
compare "the version" --version
compare "the usage" x
compare "no arguments"
if [ $failed -eq 0 ]; then
  echo "$runs runs, each the same from both builds: the files they leave, standard output and error, status"
fi
exit $failed
