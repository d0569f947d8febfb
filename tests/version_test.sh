#!/bin/sh
# `--version` prints "rasteltobmp VERSION" and a newline on standard output
# and exits 0; command lines that only resemble it print the usage text.
#
#   version_test.sh RASTELTOBMP VERSION
set -u
bin=$1 version=$2
failed=0

out=$("$bin" --version 2>/dev/null; echo "status $?")
err=$("$bin" --version 2>&1 >/dev/null)
expected=$(printf 'rasteltobmp %s\nstatus 0' "$version")
if [ "$out" != "$expected" ] || [ -n "$err" ]; then
  printf 'rasteltobmp --version gave:\n%s\non standard error:\n%s\n' "$out" "$err"
  failed=1
fi

usage=$("$bin"; echo "status $?")
for args in "--version extra" "-version" "--Version" "version" "-V"; do
  # shellcheck disable=SC2086  # the words of each case are split on purpose
  out=$("$bin" $args; echo "status $?")
  if [ "$out" != "$usage" ]; then
    printf 'rasteltobmp %s did not print the usage text:\n%s\n' "$args" "$out"
    failed=1
  fi
done
exit $failed
