#!/bin/sh
# A packager's build (its own tree, no tests) installed, packed by cpack,
# installed again and uninstalled as the README says: the prefix must be as
# it was before, whether the install made it whole or found some of its
# directories there. The packed program has no .comment section, and the
# packed man page the project's version and the date of the latest
# CHANGELOG entry.
#
#   uninstall_test.sh SOURCE_DIR VERSION CMAKE CPACK GENERATOR
set -u
source=$1 version=$2 cmake=$3 cpack=$4 generator=$5

dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
build=$dir/build
run() {  # run COMMAND...: quiet unless it fails
  "$@" >"$dir/log.txt" 2>&1 || { echo "failed: $*"; cat "$dir/log.txt"; exit 1; }
}
listing() {  # the tree below $1, or nothing where there is no $1
  if [ -e "$1" ]; then (cd "$1" && find . | LC_ALL=C sort); fi
}

run "$cmake" -S "$source" -B "$build" -G "$generator" -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_INSTALL_PREFIX=$dir/configured"
run "$cmake" --build "$build"

failed=0
# prefix|what is there before (directories, and files ending in .txt)|how the prefix is given
while IFS='|' read -r name before how; do
  prefix=$dir/$name
  for path in $before; do
    case $path in
      *.txt) mkdir -p "$prefix/${path%/*}" && echo kept >"$prefix/$path" ;;
      *) mkdir -p "$prefix/$path" ;;
    esac
  done
  listing "$prefix" >"$dir/before.txt"
  if [ "$how" = configured ]; then
    install=""
    uninstall=""
  else
    install="--prefix $prefix"
    uninstall="-D CMAKE_INSTALL_PREFIX=$prefix"
  fi
  # shellcheck disable=SC2086  # the options are split on purpose
  run "$cmake" --install "$build" $install
  run "$cpack" --config "$build/CPackConfig.cmake" -G TGZ -B "$dir/package"
  # shellcheck disable=SC2086
  run "$cmake" --install "$build" $install
  [ -x "$prefix/bin/rasteltobmp" ] || { echo "$name: nothing installed"; failed=1; }
  # shellcheck disable=SC2086
  run "$cmake" $uninstall -P "$build/uninstall.cmake"
  listing "$prefix" >"$dir/after.txt"
  if ! cmp -s "$dir/before.txt" "$dir/after.txt"; then
    echo "$name: the uninstall left the prefix changed (< before, > after):"
    diff "$dir/before.txt" "$dir/after.txt"
    failed=1
  fi
done <<'CASES'
configured||configured
empty|.|--prefix
shared|bin share/man share/doc/other/notes.txt|--prefix
CASES

tar -xzf "$dir/package/rasteltobmp-$version-Linux.tar.gz" -C "$dir/package" || exit 1
packed=$dir/package/rasteltobmp-$version-Linux
if readelf -S -W "$packed/bin/rasteltobmp" | grep -q '\.comment'; then
  echo "the packed program has a .comment section"
  failed=1
fi
date=$(sed -n 's/^ -- .*  \(.*\) [0-9:]* [-+][0-9]*$/\1/p' "$source/CHANGELOG" | head -n 1)
expected=".TH RASTELTOBMP 1 \"$(date -u -d "$date" +%Y-%m-%d)\" \"rasteltobmp $version\" \"User Commands\""
got=$(gzip -dc "$packed/share/man/man1/rasteltobmp.1.gz" | head -n 1)
if [ "$got" != "$expected" ]; then
  printf 'the packed man page begins\n%s\ninstead of\n%s\n' "$got" "$expected"
  failed=1
fi
if gzip -dc "$packed/share/man/man1/rasteltobmp.1.gz" | grep -q '@[A-Z_]*@'; then
  echo "the packed man page has a placeholder left"
  failed=1
fi
exit $failed
