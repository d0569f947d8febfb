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

failed=0
for target in fuzz_load fuzz_bmp_write fuzz_convert; do
  case $target in
    fuzz_bmp_write) seeds=(tests/fuzz/seeds/bmp_write) ;;
    *) seeds=(tests/fuzz/seeds/rastel tests/corpus) ;;
  esac
  [ -d "tests/fuzz/regressions/$target" ] && seeds+=("tests/fuzz/regressions/$target")
  corpus=build/fuzz-corpus/$target findings=build/fuzz-findings/$target
  mkdir -p "$corpus" "$findings"
  log=build/fuzz-findings/$target.log
  echo "== $target, ${seconds} s"
  if build/fuzz/tests/fuzz/$target -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1
    grep -E 'stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log"
  else
    failed=1
    echo "FINDING in $target: see $log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 5
  fi
done
exit $failed
