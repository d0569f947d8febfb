#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60).
# Exits non-zero on any finding. A finding's input is kept in
# build/fuzz-findings/TARGET/; copy it into tests/fuzz/regressions/TARGET/ and
# the test suite replays it from then on.
#
#   scripts/fuzz.sh [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz >/dev/null || exit 1

# Each target's longest input (-max_len) reaches its large paths. The load
# reads 32768 pixels (98304 bytes) at a time after the 11-byte header, and
# the writer hands over its rows 256 KiB (262144 bytes) at a time:
#   fuzz_load       11 + 2 * 98304 = 196619 bytes, two whole chunks;
#   fuzz_convert    11 + 3 * 300 * 300 = 270011, three chunks and a BMP of
#                   270054 bytes;
#   fuzz_bmp_write  5 + 3 * 299 * 299 = 268208, the largest image it takes,
#                   a BMP of 269154 bytes.
# Longer seeds are cut to it.
failed=0
for target in fuzz_load fuzz_bmp_write fuzz_convert; do
  case $target in
    fuzz_load) max_len=196619 seeds=(tests/fuzz/seeds/rastel tests/corpus) ;;
    fuzz_convert) max_len=270011 seeds=(tests/fuzz/seeds/rastel tests/corpus) ;;
    fuzz_bmp_write) max_len=268208 seeds=(tests/fuzz/seeds/bmp_write) ;;
  esac
  [ -d "tests/fuzz/regressions/$target" ] && seeds+=("tests/fuzz/regressions/$target")
  corpus=build/fuzz-corpus/$target findings=build/fuzz-findings/$target
  mkdir -p "$corpus" "$findings"
  log=build/fuzz-findings/$target.log
  echo "== $target, ${seconds} s"
  if build/fuzz/tests/fuzz/$target -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1
    grep -E 'stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log"
  else
    failed=1
    echo "FINDING in $target: see $log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 5
  fi
done
exit $failed
