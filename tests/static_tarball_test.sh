#!/bin/sh
# A static program's tarball holds one folder with the program, the man
# page, the README and the licence, and nothing else; the program there runs
# (through EMULATOR where it is another processor's) and prints VERSION.
#   static_tarball_test.sh TARBALL FOLDER VERSION [EMULATOR]
set -e
tarball=$1
folder=$2
expected="$folder/LICENSE $folder/README.md $folder/rasteltobmp $folder/rasteltobmp.1"
listing=$(tar -tzf "$tarball" | LC_ALL=C sort | tr '\n' ' ')
if [ "$listing" != "$expected " ]; then
  echo "$tarball holds: $listing"
  echo "it should hold: $expected"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
printed=$($4 "$work/$folder/rasteltobmp" --version)
if [ "$printed" != "$3" ]; then
  echo "the program prints '$printed', not '$3'"
  exit 1
fi
echo "$tarball: $listing; the program prints '$printed'"
