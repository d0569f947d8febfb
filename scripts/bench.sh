#!/usr/bin/env bash
# Times `rasteltobmp o` against `cp` of the same input over a sweep of image
# sizes, each to a new name and onto an existing file, for the release, dev
# and posix presets and a build with the distribution's flags; the start-up
# cost of a run against `cp` and /bin/true, and the release build against
# the other builds (also the libcxx preset and a plain `cmake -B` build) at
# 1 x 1 and at one large size; counts the system calls (strace) and page
# faults (/usr/bin/time) of a run at 1 x 1 and 1920 x 1080; measures peak
# memory and instructions per pixel. Prints figures; judges nothing.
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

# Prints "seconds peak_kib" of one run writing over an existing output file,
# made first if missing and kept for the next run (the file it replaces
# takes its pages with it). The file is synced first, outside the timing, so
# that it is on disk, as a user's file would be (freeing written blocks costs
# more than dropping cached ones), and so that the disk's cache holds no
# write-back of the run before for the next conversion's sync to flush.
replacing() {
  local out=$1
  shift
  [ -e "$out" ] || "$@" "$out" >/dev/null
  sync -d "$out"
  measure "$@" "$out"
}

# Fails the benchmark unless FILE has the size and CRC WANT: a fast wrong
# answer must not pass.
check_file() {
  local file=$1 want=$2 what=$3 got
  got=$(size_and_crc "$file")
  if [ "$want" != "$got" ]; then
    echo "$what: WRONG OUTPUT (size and CRC: expected $want, got $got)" >&2
    exit 1
  fi
}

# Fails the benchmark unless PROGRAM converts INPUT into EXPECTED's bytes.
check_output() {
  local program=$1 input=$2 expected=$3 what=$4
  "$program" o "$input" "$work/check.bmp" >/dev/null
  check_file "$work/check.bmp" "$(size_and_crc "$expected")" "$what"
  rm -f "$work/check.bmp"
}

# The worst ratio of each build, to a new name and onto an existing file.
declare -A worst_ratio=() worst_size=() worst_replacing_ratio=() worst_replacing_size=()

bench_size() {
  local bin=$1 name=$2 width=$3 height=$4 pairs=$5
  local input=$work/in.rastel pixel_bytes=$((3 * width * height))
  "$tools/make_rastel" rastel "$width" "$height" "$input"
  "$tools/make_rastel" bmp "$width" "$height" "$work/expected.bmp"
  cat "$input" >/dev/null # warm the page cache
  check_output "$bin" "$input" "$work/expected.bmp" "$name ${width}x${height}"
  local file_size want
  file_size=$(stat -c %s "$work/expected.bmp")
  want=$(size_and_crc "$work/expected.bmp")
  rm -f "$work/expected.bmp"

  # The pairs to a new name, then the pairs onto existing files, each after
  # a warm-up: a replace syncs, and a cp onto a file starts writing it back
  # as it closes, so that mixed in turn they slowed whichever run came next.
  local convert_s=() cp_s=() ratios=() peaks=() over_s=() cp_over_s=() over_ratios=()
  timed "$work/out.bmp" "$bin" o "$input" >/dev/null
  timed "$work/cp.out" cp "$input" >/dev/null
  for ((i = 0; i < pairs; i++)); do
    read -r c peak < <(timed "$work/out.bmp" "$bin" o "$input")
    read -r p _ < <(timed "$work/cp.out" cp "$input")
    convert_s+=("$c")
    cp_s+=("$p")
    peaks+=("$peak")
    ratios+=("$(ratio "$c" "$p")")
  done
  sync
  replacing "$work/kept.bmp" "$bin" o "$input" >/dev/null
  replacing "$work/kept.cp" cp "$input" >/dev/null
  for ((i = 0; i < pairs; i++)); do
    read -r oc over_peak < <(replacing "$work/kept.bmp" "$bin" o "$input")
    read -r op _ < <(replacing "$work/kept.cp" cp "$input")
    peaks+=("$over_peak")
    over_s+=("$oc")
    cp_over_s+=("$op")
    over_ratios+=("$(ratio "$oc" "$op")")
  done
  check_file "$work/kept.bmp" "$want" "$name ${width}x${height} onto an existing file"
  local peak_kib r over_r
  peak_kib=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -n 1)
  r=$(printf '%s\n' "${ratios[@]}" | median)
  over_r=$(printf '%s\n' "${over_ratios[@]}" | median)
  printf '%s\n' "$name ${width}x${height} (${pixel_bytes} pixel bytes, output checked: size ${file_size})"
  printf '                 to a new name         onto an existing file\n'
  printf '  rasteltobmp o  median %.4f s        median %.4f s\n' \
    "$(printf '%s\n' "${convert_s[@]}" | median)" "$(printf '%s\n' "${over_s[@]}" | median)"
  printf '  cp             median %.4f s        median %.4f s\n' \
    "$(printf '%s\n' "${cp_s[@]}" | median)" "$(printf '%s\n' "${cp_over_s[@]}" | median)"
  printf '  time ratio     median %.2f            median %.2f (rasteltobmp / cp, %d pairs each)\n' \
    "$r" "$over_r" "$pairs"
  awk -v k="$peak_kib" -v b="$pixel_bytes" 'BEGIN {
    printf "  peak memory    %.1f MiB = pixel bytes + %.1f MiB (largest of all runs)\n",
      k / 1024, (k * 1024 - b) / 1048576 }'
  if awk -v r="$r" -v w="${worst_ratio[$name]:-0}" 'BEGIN {exit !(r > w)}'; then
    worst_ratio[$name]=$r
    worst_size[$name]=${width}x${height}
  fi
  if awk -v r="$over_r" -v w="${worst_replacing_ratio[$name]:-0}" 'BEGIN {exit !(r > w)}'; then
    worst_replacing_ratio[$name]=$over_r
    worst_replacing_size[$name]=${width}x${height}
  fi
  rm -f "$input" "$work/kept.bmp" "$work/kept.cp"
}

# What a run costs before it does any work: `--version`, and a 1 x 1
# conversion, against `cp` of the 1 x 1 input and /bin/true (a process that
# only starts and exits), taken in turn.
startup() {
  local rounds=$1 input=$work/one.rastel
  "$tools/make_rastel" rastel 1 1 "$input"
  local version_s=() convert_s=() cp_s=() true_s=() version_r=() convert_r=()
  local over_s=() cp_over_s=() over_r=()
  for ((i = 0; i < rounds + 1; i++)); do
    read -r v _ < <(measure "$bin" --version)
    read -r c _ < <(timed "$work/out.bmp" "$bin" o "$input")
    read -r p _ < <(timed "$work/cp.out" cp "$input")
    read -r oc _ < <(replacing "$work/kept.bmp" "$bin" o "$input")
    read -r op _ < <(replacing "$work/kept.cp" cp "$input")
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
    over_s+=("$oc")
    cp_over_s+=("$op")
    over_r+=("$(ratio "$oc" "$op")")
  done
  local true_median
  true_median=$(printf '%s\n' "${true_s[@]}" | median)
  # NAME SECONDS... [-- RATIOS... OF]: the median, its excess over
  # /bin/true and the median ratio.
  row() {
    local name=$1 seconds=() ratios=() of=
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
      seconds+=("$1")
      shift
    done
    if [ $# -gt 0 ]; then
      shift
      ratios=("${@:1:$#-1}")
      of=${*: -1}
    fi
    local m
    m=$(printf '%s\n' "${seconds[@]}" | median)
    printf '  %-29s median %.5f s  %.5f s over /bin/true' "$name" "$m" \
      "$(awk -v a="$m" -v t="$true_median" 'BEGIN {print a - t}')"
    if [ -n "$of" ]; then
      printf '  %.2f of %s (median ratio)' "$(printf '%s\n' "${ratios[@]}" | median)" "$of"
    fi
    printf '\n'
  }
  echo "start-up ($rounds rounds of the six in turn)"
  row "rasteltobmp --version" "${version_s[@]}" -- "${version_r[@]}" cp
  row "rasteltobmp o 1x1" "${convert_s[@]}" -- "${convert_r[@]}" cp
  row "cp 1x1" "${cp_s[@]}"
  row "rasteltobmp o 1x1, existing" "${over_s[@]}" -- "${over_r[@]}" "cp onto an existing file"
  row "cp 1x1 onto an existing file" "${cp_over_s[@]}"
  printf '  %-29s median %.5f s\n' "/bin/true" "$true_median"
  rm -f "$input" "$work/kept.bmp" "$work/kept.cp"
}

# The program as each build makes it, the release preset's first: the dev,
# libcxx and posix presets, a distribution's build (build type None, the
# flags of dpkg-buildflags) and a plain `cmake -B` build (no build type). A
# build that cannot be made here is left out, with a note.
names=(release)
programs=("$bin")
make_builds() {
  local preset
  for preset in dev libcxx posix; do
    if cmake --preset "$preset" >/dev/null 2>&1 &&
      cmake --build --preset "$preset" --target rasteltobmp >/dev/null 2>&1; then
      names+=("$preset")
      programs+=("$PWD/build/$preset/rasteltobmp")
    else
      echo "the $preset preset does not build here: left out"
    fi
  done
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
}

# A 1 x 1 conversion by each build against `cp` of its input, each pair
# taken in turn, and the shared libraries each program needs.
builds_startup() {
  local rounds=$1 input=$work/one.rastel k
  "$tools/make_rastel" rastel 1 1 "$input"
  "$tools/make_rastel" bmp 1 1 "$work/expected.bmp"
  for k in "${!programs[@]}"; do
    check_output "${programs[$k]}" "$input" "$work/expected.bmp" "${names[$k]} 1x1"
  done
  rm -f "$work/expected.bmp"
  local -A seconds=() ratios=()
  for ((i = 0; i < rounds + 1; i++)); do
    for k in "${!programs[@]}"; do
      read -r c _ < <(timed "$work/out.bmp" "${programs[$k]}" o "$input")
      read -r p _ < <(timed "$work/cp.out" cp "$input")
      if [ "$i" -gt 0 ]; then # else a warm-up
        seconds[$k]+="$c "
        ratios[$k]+="$(ratio "$c" "$p") "
      fi
    done
  done
  echo "1x1 conversion by build ($rounds rounds in turn, each run beside a cp)"
  for k in "${!programs[@]}"; do
    printf '  %-16s median %.5f s  %.2f of cp (median ratio)  NEEDED %s\n' "${names[$k]}" \
      "$(printf '%s\n' ${seconds[$k]} | median)" "$(printf '%s\n' ${ratios[$k]} | median)" \
      "$(readelf -d "${programs[$k]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd ' ')"
  done
  rm -f "$input"
}

# The release build against the others at one large size, in turn; each
# must give the same bytes.
other_builds() {
  local size=$1 rounds=$2 input=$work/large.rastel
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

# The system calls (strace -c -f) and page faults (/usr/bin/time -v) of one
# run of each build to a new name and onto an existing file, at SIZE...
calls_and_faults() {
  if ! command -v strace >/dev/null || [ ! -x /usr/bin/time ]; then
    echo "strace or /usr/bin/time not found: no system call or page fault count"
    return
  fi
  local size width height input=$work/calls.rastel k
  for size in "$@"; do
    read -r width height <<<"${size/x/ }"
    "$tools/make_rastel" rastel "$width" "$height" "$input"
    echo "$size: system calls (strace -c -f) and minor page faults (/usr/bin/time -v) of one run"
    for k in "${!programs[@]}"; do
      local calls=() faults=() target
      for target in new existing; do
        [ "$target" = new ] && rm -f "$work/calls.bmp"
        calls+=("$(strace -c -f -o "$work/strace.txt" "${programs[$k]}" o "$input" "$work/calls.bmp" \
          >/dev/null && awk '$NF == "total" {print $4}' "$work/strace.txt")")
        [ "$target" = new ] && rm -f "$work/calls.bmp"
        faults+=("$(/usr/bin/time -v "${programs[$k]}" o "$input" "$work/calls.bmp" 2>&1 >/dev/null |
          sed -n 's/.*Minor (reclaiming a frame) page faults: *//p')")
      done
      printf '  %-16s to a new name %4s calls %4s faults   onto an existing file %4s calls %4s faults\n' \
        "${names[$k]}" "${calls[0]}" "${faults[0]}" "${calls[1]}" "${faults[1]}"
    done
    rm -f "$input" "$work/calls.bmp" "$work/strace.txt"
  done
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
make_builds
startup "$(runs $startup_runs)"
builds_startup "$(runs $startup_runs)"
calls_and_faults 1x1 1920x1080
# The size sweep for the builds a user or a distribution runs, and posix.
swept=()
for k in "${!programs[@]}"; do
  case "${names[$k]}" in
    release | dev | dpkg-buildflags | posix) swept+=("$k") ;;
  esac
done
for k in "${swept[@]}"; do
  for size in "${sizes[@]}"; do
    read -r width height pairs <<<"$size"
    bench_size "${programs[$k]}" "${names[$k]}" "$width" "$height" "$(runs "$pairs")"
  done
done
other_builds "$builds_size" "$(runs $builds_runs)"
instructions_per_pixel
for k in "${swept[@]}"; do
  name=${names[$k]}
  printf '%-16s worst time ratio: %.2f at %s to a new name, %.2f at %s onto an existing file\n' \
    "$name" "${worst_ratio[$name]}" "${worst_size[$name]}" "${worst_replacing_ratio[$name]}" \
    "${worst_replacing_size[$name]}"
done
