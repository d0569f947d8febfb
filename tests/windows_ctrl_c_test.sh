#!/bin/sh
# Under wine, SIGINT is Ctrl-C. A run that waits for the lock on a
# hard-linked OUTPUT, its temporary file written, gets it: OUTPUT stays as
# it was, the temporary file goes, and the status is Ctrl-C's, 0xC000013A,
# of which a Linux exit status keeps 0x3A. So does a run still reading
# INPUT, which has written nothing.
#   windows_ctrl_c_test.sh PROGRAM WINE
program=$1
wine=$2
if ! command -v python3 >/dev/null 2>&1; then
  echo "needs python3, which holds a lock as wine's LockFileEx sees one"
  exit 1
fi
work=$(mktemp -d)
trap 'kill "$locker" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/run"
cd "$work/run" || exit 1
"$wine" "$program" maketest >/dev/null
echo old >out.bmp
ln out.bmp other.bmp
# A POSIX lock, which wine's LockFileEx waits for.
python3 -c 'import fcntl, time
f = open("out.bmp", "r+")
fcntl.lockf(f, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(300)' >"$work/locked" &
locker=$!
while [ ! -s "$work/locked" ]; do sleep 0.05; done
"$wine" "$program" o test.rastel out.bmp >/dev/null 2>&1 &
run=$!
tries=0
until ls -A | grep -q '^\.out\.bmp\.'; do
  tries=$((tries + 1))
  if [ $tries -gt 1200 ]; then
    echo "no temporary file appeared"
    exit 1
  fi
  sleep 0.05
done
kill -INT $run
wait $run
status=$?
failed=0
if [ $status -ne 58 ]; then
  echo "exit status $status, not Ctrl-C's"
  failed=1
fi
if [ "$(cat out.bmp)" != old ]; then
  echo "OUTPUT changed"
  failed=1
fi
if [ "$(ls -A | tr '\n' ' ')" != "other.bmp out.bmp test.rastel " ]; then
  echo "left: $(ls -A)"
  failed=1
fi
[ $failed -eq 0 ] && echo "Ctrl-C while waiting for the lock: OUTPUT as it was, no temporary file"

# Before OUTPUT is opened: a run reading INPUT from a FIFO. The writes
# return once it has taken all but a pipe's buffer (64 KiB) of them, so it
# is reading, and waits for the rest of its 768 KiB of pixels.
mkfifo "$work/input"
"$wine" "$program" o - - <"$work/input" >"$work/bmp" 2>/dev/null &
run=$!
exec 3>"$work/input"
printf 'R24\000\002\000\000\000\002\000\000' >&3
head -c 200000 /dev/zero >&3
kill -INT $run
wait $run
status=$?
exec 3>&-
if [ $status -ne 58 ]; then
  echo "Ctrl-C while INPUT is read: exit status $status, not Ctrl-C's"
  failed=1
elif [ -s "$work/bmp" ]; then
  echo "Ctrl-C while INPUT is read: something was written"
  failed=1
else
  echo "Ctrl-C while INPUT is read: Ctrl-C's status, nothing written"
fi
exit $failed
