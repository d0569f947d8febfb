#!/usr/bin/env bash
# Times `rasteltobmp o` against `cp` of the same input over a sweep of image
# sizes, the start-up cost of a run against `cp` and /bin/true, and the
# release build against a build with the distribution's flags and a plain
# `cmake -B` build; measures peak memory and instructions per pixel. Prints
# figures; judges nothing.
#
#   scripts/bench.sh           everything, the full number of timed pairs
#   scripts/bench.sh --quick   a quarter of the pairs, at least 5 (while working)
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
# more pairs for a stable median. 1921 x 1081 has row padding.
sizes=(
  "1 1 301"
  "64 64 301"
  "256 256 301"
  "640 480 201"
  "1000 1000 201"
  "1920 1080 101"
  "1921 1081 101"
  "2560 1440 101"
  "3840 2160 51"
  "8191 4096 21"
  "8192 8192 21"
)
startup_runs=301
builds_size=4096
builds_runs=21

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=$PWD/build/release/rasteltobmp
tools=$PWD/build/bench/bench

# Inputs and outputs share one file system, under the build tree.
work=$(mktemp -d "$PWD/build/bench-data.XXXXXX")
trap 'rm -rf "$work"' EXIT

runs() { # runs COUNT: the count divided for --quick, at least 5
  local n=$((($1 + divisor - 1) / divisor))
  echo $((n < 5 ? 5 : n))
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }
size_and_crc() { echo "$(stat -c %s "$1") $(cksum <"$1" | cut -d' ' -f1)"; }

# Prints "seconds peak_kib" of one run of COMMAND, its output discarded.
measure() { "$tools/measure" "$@"; }

# Prints "seconds peak_kib" of one run writing a fresh output file, then
# removes that file so that dirty pages do not pile up between runs.
timed() {
  local out=$1
  shift
  rm -f "$out"
  measure "$@" "$out"
  rm -f "$out"
}

# Fails the benchmark unless PROGRAM converts INPUT into EXPECTED's bytes:
# a fast wrong answer must not pass.
check_output() {
  local program=$1 input=$2 expected=$3 what=$4
  "$program" o "$input" "$work/check.bmp" >/dev/null
  local want got
  want=$(size_and_crc "$expected")
  got=$(size_and_crc "$work/check.bmp")
  rm -f "$work/check.bmp"
  if [ "$want" != "$got" ]; then
    echo "$what: WRONG OUTPUT (size and CRC: expected $want, got $got)" >&2
    exit 1
  fi
}

worst_ratio=0
worst_size=

bench_size() {
  local width=$1 height=$2 pairs=$3
  local input=$work/in.rastel pixel_bytes=$((3 * width * height))
  "$tools/make_rastel" rastel "$width" "$height" "$input"
  "$tools/make_rastel" bmp "$width" "$height" "$work/expected.bmp"
  cat "$input" >/dev/null # warm the page cache
  check_output "$bin" "$input" "$work/expected.bmp" "${width}x${height}"
  local file_size
  file_size=$(stat -c %s "$work/expected.bmp")
  rm -f "$work/expected.bmp"

  timed "$work/out.bmp" "$bin" o "$input" >/dev/null # warm-up
  timed "$work/cp.out" cp "$input" >/dev/null
  local convert_s=() cp_s=() ratios=() peaks=()
  for ((i = 0; i < pairs; i++)); do
    read -r c peak < <(timed "$work/out.bmp" "$bin" o "$input")
    read -r p _ < <(timed "$work/cp.out" cp "$input")
    convert_s+=("$c")
    cp_s+=("$p")
    peaks+=("$peak")
    ratios+=("$(ratio "$c" "$p")")
  done
  local peak_kib r
  peak_kib=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -n 1)
  r=$(printf '%s\n' "${ratios[@]}" | median)
  printf '%s\n' "${width}x${height} (${pixel_bytes} pixel bytes, output checked: size ${file_size})"
  printf '  rasteltobmp o  median %.4f s\n' "$(printf '%s\n' "${convert_s[@]}" | median)"
  printf '  cp             median %.4f s\n' "$(printf '%s\n' "${cp_s[@]}" | median)"
  printf '  time ratio     median %.2f (rasteltobmp / cp, %d pairs)\n' "$r" "$pairs"
  awk -v k="$peak_kib" -v b="$pixel_bytes" 'BEGIN {
    printf "  peak memory    %.1f MiB = pixel bytes + %.1f MiB (largest of all runs)\n",
      k / 1024, (k * 1024 - b) / 1048576 }'
  if awk -v r="$r" -v w="$worst_ratio" 'BEGIN {exit !(r > w)}'; then
    worst_ratio=$r
    worst_size=${width}x${height}
  fi
  rm -f "$input"
}

# What a run costs before it does any work: `--version`, and a 1 x 1
# conversion, against `cp` of the 1 x 1 input and /bin/true (a process that
# only starts and exits), taken in turn.
startup() {
  local rounds=$1 input=$work/one.rastel
  "$tools/make_rastel" rastel 1 1 "$input"
  local version_s=() convert_s=() cp_s=() true_s=() version_r=() convert_r=()
  for ((i = 0; i < rounds + 1; i++)); do
    read -r v _ < <(measure "$bin" --version)
    read -r c _ < <(timed "$work/out.bmp" "$bin" o "$input")
    read -r p _ < <(timed "$work/cp.out" cp "$input")
    read -r t _ < <(measure /bin/true)
    if [ "$i" -eq 0 ]; then
      continue # warm-up
    fi
    version_s+=("$v")
    convert_s+=("$c")
    cp_s+=("$p")
    true_s+=("$t")
    version_r+=("$(ratio "$v" "$p")")
    convert_r+=("$(ratio "$c" "$p")")
  done
  local true_median
  true_median=$(printf '%s\n' "${true_s[@]}" | median)
  echo "start-up ($rounds rounds of the four in turn)"
  printf '  %-22s median %.5f s  %.5f s over /bin/true  %.2f of cp (median ratio)\n' \
    "rasteltobmp --version" "$(printf '%s\n' "${version_s[@]}" | median)" \
    "$(awk -v a="$(printf '%s\n' "${version_s[@]}" | median)" -v t="$true_median" 'BEGIN {print a - t}')" \
    "$(printf '%s\n' "${version_r[@]}" | median)"
  printf '  %-22s median %.5f s  %.5f s over /bin/true  %.2f of cp (median ratio)\n' \
    "rasteltobmp o 1x1" "$(printf '%s\n' "${convert_s[@]}" | median)" \
    "$(awk -v a="$(printf '%s\n' "${convert_s[@]}" | median)" -v t="$true_median" 'BEGIN {print a - t}')" \
    "$(printf '%s\n' "${convert_r[@]}" | median)"
  printf '  %-22s median %.5f s  %.5f s over /bin/true\n' "cp 1x1" \
    "$(printf '%s\n' "${cp_s[@]}" | median)" \
    "$(awk -v a="$(printf '%s\n' "${cp_s[@]}" | median)" -v t="$true_median" 'BEGIN {print a - t}')"
  printf '  %-22s median %.5f s\n' "/bin/true" "$true_median"
  rm -f "$input"
}

# The release build against the program as a distribution builds it (build
# type None, the flags of dpkg-buildflags) and as a plain `cmake -B` builds
# it (no build type), at one large size, in turn; each must give the same
# bytes.
other_builds() {
  local size=$1 rounds=$2 input=$work/large.rastel
  local names=(release) programs=("$bin")
  # Configured afresh each time: the flags from the environment and the
  # default build type only take effect in a new build tree.
  rm -rf build/bench-dpkg build/bench-plain
  if command -v dpkg-buildflags >/dev/null; then
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
      LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
      cmake -S . -B build/bench-dpkg -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF >/dev/null
    cmake --build build/bench-dpkg --target rasteltobmp >/dev/null
    names+=(dpkg-buildflags)
    programs+=("$PWD/build/bench-dpkg/rasteltobmp")
  else
    echo "dpkg-buildflags not found: no build with the distribution's flags"
  fi
  # BUILD_TESTING only spares building the tests; it changes no flag.
  cmake -S . -B build/bench-plain -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/bench-plain --target rasteltobmp >/dev/null
  names+=("plain cmake -B")
  programs+=("$PWD/build/bench-plain/rasteltobmp")

  "$tools/make_rastel" rastel "$size" "$size" "$input"
  "$tools/make_rastel" bmp "$size" "$size" "$work/expected.bmp"
  cat "$input" >/dev/null
  local k
  for k in "${!programs[@]}"; do
    check_output "${programs[$k]}" "$input" "$work/expected.bmp" "${names[$k]} ${size}x${size}"
  done
  rm -f "$work/expected.bmp"

  local -A seconds=() ratios=()
  for ((i = 0; i < rounds + 1; i++)); do
    local release_s=
    for k in "${!programs[@]}"; do
      read -r s _ < <(timed "$work/out.bmp" "${programs[$k]}" o "$input")
      if [ "$i" -eq 0 ]; then
        continue # warm-up
      fi
      [ "$k" -eq 0 ] && release_s=$s
      seconds[$k]+="$s "
      ratios[$k]+="$(ratio "$s" "$release_s") "
    done
  done
  echo "builds at ${size}x${size} ($rounds rounds in turn, output identical to the reference in each)"
  for k in "${!programs[@]}"; do
    printf '  %-16s median %.4f s  %.2f of release (median ratio)\n' "${names[$k]}" \
      "$(printf '%s\n' ${seconds[$k]} | median)" "$(printf '%s\n' ${ratios[$k]} | median)"
  done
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
startup "$(runs $startup_runs)"
for size in "${sizes[@]}"; do
  read -r width height pairs <<<"$size"
  bench_size "$width" "$height" "$(runs "$pairs")"
done
other_builds "$builds_size" "$(runs $builds_runs)"
instructions_per_pixel
printf 'worst time ratio: %.2f at %s\n' "$worst_ratio" "$worst_size"
