#!/bin/sh
# A newcomer's build: the programs alone, in a build tree of its own, with GoogleTest out of
# sight (find_package of it disabled; as root, its files hidden too, in a private mount
# namespace). Then that tree's install into a scratch prefix; the tests' staging from the same
# tree, which installs the same files and leaves the install's manifest as it was; and the
# uninstall target, which takes away everything the install put there, the set-user-ID helpers
# first, and keeps the permission directory.
# Usage: build_install_uninstall_test.sh SOURCE IN_PRIVATE_MOUNTS
set -eu
source=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" = 0 ] && [ -z "${GTEST_HIDDEN:-}" ]; then
  exec env GTEST_HIDDEN=1 "$2" sh "$0" "$@"
fi
if [ -n "${GTEST_HIDDEN:-}" ]; then
  for dir in /usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/lib/*/cmake/GTest; do
    [ ! -d "$dir" ] || mount -t tmpfs -o ro,size=4k,mode=755 vavudazuvar-hidden "$dir"
  done
  [ ! -e /usr/include/gtest/gtest.h ] || fail "could not hide GoogleTest"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build
prefix=$scratch/prefix
policy=$scratch/etc/brindlet
log=$scratch/log

cmake -S "$source" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBRINDLET_PERMISSION_DIR="$policy" > "$log" 2>&1 ||
  { cat "$log" >&2; fail "configuring the default build"; }
cmake --build "$build" -j"$(nproc)" > "$log" 2>&1 || { cat "$log" >&2; fail "building the default build"; }
for dir in tests bench fuzz; do
  [ ! -e "$build/$dir" ] || fail "the default build has $dir"
done

cmake --install "$build" > "$log" 2>&1 || { cat "$log" >&2; fail "installing"; }
cp "$build/install_manifest.txt" "$scratch/manifest"
DESTDIR=$scratch/stage cmake -P "$build/stage_install.cmake" > "$log" 2>&1 || { cat "$log" >&2; fail "staging"; }
cmp -s "$scratch/manifest" "$build/install_manifest.txt" || fail "staging changed install_manifest.txt"
(cd "$prefix" && find . | sort) > "$scratch/installed"
(cd "$scratch/stage$prefix" && find . | sort) > "$scratch/staged"
cmp -s "$scratch/installed" "$scratch/staged" ||
  { diff "$scratch/installed" "$scratch/staged" >&2; fail "the staging installs other files than the install"; }
[ -d "$policy/byuid" ] || fail "the install made no permission directory"
echo keep > "$policy/byuid/4242"

# The helpers go first whatever the order the manifest lists them in: here they come last.
{ cat "$build/install_manifest.txt"; echo; } | sed "/^$/d" | tac > "$scratch/reversed"
cp "$scratch/reversed" "$build/install_manifest.txt"
cmake --build "$build" --target uninstall > "$log" 2>&1 || { cat "$log" >&2; fail "uninstalling"; }
first=$(grep -- '-- Removing ' "$log" | head -n 2 | sed 's/.*\///' | tr '\n' ' ')
[ "$first" = "helper helper6 " ] || [ "$first" = "helper6 helper " ] || fail "uninstall removed first: $first"
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || fail "uninstall left: $left"
for dir in lib/vavudazuvar share/doc/vavudazuvar; do
  [ ! -e "$prefix/$dir" ] || fail "uninstall left $dir"
done
[ "$(cat "$policy/byuid/4242")" = keep ] || fail "uninstall touched the policy"
