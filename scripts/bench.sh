#!/usr/bin/env bash
# Times `rasteltobmp o` against `cp` of the same input, and measures its peak
# memory and its instructions per pixel. Prints figures; judges nothing.
#
#   scripts/bench.sh [PAIRS]     PAIRS timed pairs per size after a warm-up (default 9)
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-9}

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=$PWD/build/release/rasteltobmp
tools=$PWD/build/bench/bench

# Inputs and outputs share one file system, under the build tree.
work=$(mktemp -d "$PWD/build/bench-data.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Prints "seconds peak_kib" of one run writing a fresh output file, then
# removes that file so that dirty pages do not pile up between runs.
timed() {
  local out=$1
  shift
  rm -f "$out"
  "$tools/measure" "$@" "$out"
  rm -f "$out"
}

bench_size() {
  local width=$1 height=$2
  local input=$work/in.rastel pixel_bytes=$((3 * width * height))
  "$tools/make_rastel" rastel "$width" "$height" "$input"
  "$tools/make_rastel" bmp "$width" "$height" "$work/expected.bmp"
  cat "$input" >/dev/null  # warm the page cache

  # A fast wrong answer must not pass: the output is checked first.
  "$bin" o "$input" "$work/out.bmp" >/dev/null
  local want got
  want="$(stat -c %s "$work/expected.bmp") $(cksum <"$work/expected.bmp" | cut -d' ' -f1)"
  got="$(stat -c %s "$work/out.bmp") $(cksum <"$work/out.bmp" | cut -d' ' -f1)"
  rm -f "$work/expected.bmp" "$work/out.bmp"
  if [ "$want" != "$got" ]; then
    echo "${width}x${height}: WRONG OUTPUT (size and CRC: expected $want, got $got)" >&2
    exit 1
  fi

  timed "$work/out.bmp" "$bin" o "$input" >/dev/null  # warm-up
  timed "$work/cp.out" cp "$input" >/dev/null
  local convert_s=() cp_s=() ratios=() peaks=()
  for ((i = 0; i < pairs; i++)); do
    read -r c peak < <(timed "$work/out.bmp" "$bin" o "$input")
    read -r p _ < <(timed "$work/cp.out" cp "$input")
    convert_s+=("$c")
    cp_s+=("$p")
    peaks+=("$peak")
    ratios+=("$(awk -v a="$c" -v b="$p" 'BEGIN {print a / b}')")
  done
  local peak_kib
  peak_kib=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -n 1)
  printf '%s\n' "${width}x${height} (${pixel_bytes} pixel bytes, output checked: size ${got% *})"
  printf '  rasteltobmp o  median %.3f s\n' "$(printf '%s\n' "${convert_s[@]}" | median)"
  printf '  cp             median %.3f s\n' "$(printf '%s\n' "${cp_s[@]}" | median)"
  printf '  time ratio     median %.2f (rasteltobmp / cp, %d pairs)\n' \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$pairs"
  awk -v k="$peak_kib" -v b="$pixel_bytes" 'BEGIN {
    printf "  peak memory    %.1f MiB = %.4f x pixel bytes = pixel bytes + %.1f MiB (largest of all runs)\n",
      k / 1024, k * 1024 / b, (k * 1024 - b) / 1048576 }'
  rm -f "$input"
}

instructions_per_pixel() {
  local size=2048 input=$work/small.rastel
  if ! command -v valgrind >/dev/null; then
    echo "${size}x${size}: valgrind not found, no instruction count"
    return
  fi
  "$tools/make_rastel" rastel "$size" "$size" "$input"
  local collected
  collected=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" o "$input" \
    "$work/small.bmp" 2>&1 >/dev/null | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
  printf '%s\n' "${size}x${size} under callgrind: $collected user-space instructions"
  printf '  instructions per pixel %.2f\n' "$(awk -v n="$collected" -v p=$((size * size)) 'BEGIN {print n / p}')"
}

echo "machine: $(nproc) cores, $(uname -m), $(uname -r)"
bench_size 8192 8192
bench_size 8191 4096
instructions_per_pixel
