#!/bin/sh
# Files that come into being read-only, as wine's server makes them under a
# umask of 0222 (here through a folder's default ACL, which needs no server
# of its own): a new OUTPUT is made as on Linux, read-only, and an existing
# one replaced, with no other file left.
#   windows_read_only_test.sh PROGRAM WINE
program=$1
wine=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
"$wine" "$program" maketest >/dev/null
"$wine" "$program" o test.rastel expected.bmp >/dev/null
mkdir run
if ! setfacl -d -m u::r,g::r,o::r run 2>/dev/null; then
  echo "needs setfacl and a file system with ACLs"
  exit 77
fi
cd run || exit 1
failed=0
for output in new existing; do
  "$wine" "$program" o ../test.rastel out.bmp >/dev/null 2>&1
  status=$?
  if [ $status -ne 0 ] || ! cmp -s out.bmp ../expected.bmp || [ "$(ls -A)" != out.bmp ]; then
    echo "a$([ $output = new ] || echo "n") $output OUTPUT: status $status, left: $(ls -A)"
    failed=1
  elif [ $output = new ] && [ "$(stat -c %a out.bmp)" != 444 ]; then
    echo "a new OUTPUT: mode $(stat -c %a out.bmp), not 444 as on Linux"
    failed=1
  fi
  chmod 644 out.bmp 2>/dev/null  # a read-only OUTPUT is refused
done
[ $failed -eq 0 ] && echo "a new and an existing OUTPUT where files are made read-only"
exit $failed
