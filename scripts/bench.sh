#!/usr/bin/env bash
# Times `rasteltobmp o` against `cp` of the same input over a sweep of image
# sizes, and measures its peak memory and its instructions per pixel. Prints
# figures; judges nothing.
#
#   scripts/bench.sh           every size, the full number of timed pairs
#   scripts/bench.sh --quick   every size, a quarter of the pairs, at least 5 (while working)
set -euo pipefail
cd "$(dirname "$0")/.."
divisor=1
case "${1:-}" in
  "") ;;
  --quick) divisor=4 ;;
  *)
    echo "usage: scripts/bench.sh [--quick]" >&2
    exit 2
    ;;
esac

# WIDTH HEIGHT PAIRS: small sizes take a few milliseconds a run, so they get
# more pairs for a stable median. 1921 x 1081 has row padding; 1 x 1 is the
# start-up cost alone.
sizes=(
  "1 1 301"
  "64 64 301"
  "256 256 301"
  "640 480 201"
  "1920 1080 101"
  "1921 1081 101"
  "3840 2160 51"
  "8191 4096 21"
  "8192 8192 21"
)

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

worst_ratio=0
worst_size=

bench_size() {
  local width=$1 height=$2 pairs=$3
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
  local peak_kib ratio
  peak_kib=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -n 1)
  ratio=$(printf '%s\n' "${ratios[@]}" | median)
  printf '%s\n' "${width}x${height} (${pixel_bytes} pixel bytes, output checked: size ${got% *})"
  printf '  rasteltobmp o  median %.4f s\n' "$(printf '%s\n' "${convert_s[@]}" | median)"
  printf '  cp             median %.4f s\n' "$(printf '%s\n' "${cp_s[@]}" | median)"
  printf '  time ratio     median %.2f (rasteltobmp / cp, %d pairs)\n' "$ratio" "$pairs"
  awk -v k="$peak_kib" -v b="$pixel_bytes" 'BEGIN {
    printf "  peak memory    %.1f MiB = pixel bytes + %.1f MiB (largest of all runs)\n",
      k / 1024, (k * 1024 - b) / 1048576 }'
  if awk -v r="$ratio" -v w="$worst_ratio" 'BEGIN {exit !(r > w)}'; then
    worst_ratio=$ratio
    worst_size=${width}x${height}
  fi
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
  rm -f "$input" "$work/small.bmp"
}

echo "machine: $(nproc) cores, $(uname -m), $(uname -r)"
for size in "${sizes[@]}"; do
  read -r width height pairs <<<"$size"
  pairs=$(((pairs + divisor - 1) / divisor))
  pairs=$((pairs < 5 ? 5 : pairs))
  bench_size "$width" "$height" "$pairs"
done
instructions_per_pixel
printf 'worst time ratio: %.2f at %s\n' "$worst_ratio" "$worst_size"
