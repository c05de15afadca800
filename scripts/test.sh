#!/bin/sh
# The whole test suite: checks the new commits' messages, builds everything, tests and
# benchmark included, and runs every test through CTest (the end-to-end tests need root: they
# run the helpers set-user-ID root inside private namespaces; as another user they skip), then
# the unit tests under the sanitizers, the static analysis, each fuzz target for FUZZ_SECONDS
# (default 60), and, as root, the Debian package in a throwaway root: built, checked,
# installed, tested end to end, removed and purged.
# Around it all, a check that the machine's /usr, /etc/brindlet, dpkg database and the build
# tree's install manifest are exactly as they were. Any failure fails the suite.
set -eu
cd "$(dirname "$0")/.."
# As root every end-to-end test must run: where root cannot make the namespaces they run in,
# the suite says so at once instead of failing each test after the build.
if [ "$(id -u)" = 0 ] && ! why=$(unshare --mount --net --propagation unchanged true 2>&1); then
  echo "test: FAIL: root here cannot make private mount and network namespaces, which the end-to-end tests run in ($why): run the suite on a machine or virtual machine, or in a container given CAP_SYS_ADMIN" >&2
  exit 1
fi
jobs=$(nproc)
# The messages of the commits since .ci/commit-base, by CONTRIBUTING.md's rules (without git,
# from a release tarball, it says so and passes).
sh scripts/commit-check.sh
state=$(mktemp -d)
sh scripts/machine-state.sh build/install_manifest.txt > "$state/before"
check_machine() {
  status=$?
  sh scripts/machine-state.sh build/install_manifest.txt > "$state/after"
  if cmp -s "$state/before" "$state/after"; then
    echo "test: the machine's /usr, /etc/brindlet, dpkg database and build/install_manifest.txt are as they were"
  else
    echo "test: FAIL: the suite changed the machine:" >&2
    diff "$state/before" "$state/after" | head -n 40 >&2
    status=1
  fi
  rm -rf "$state"
  exit $status
}
trap check_machine EXIT

cmake --preset dev
cmake --build build -j"$jobs"
sh scripts/build-matrix.sh
ctest --test-dir build -j"$jobs" --output-on-failure
sh scripts/sanitize.sh
sh scripts/analyze.sh
sh scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
if [ "$(id -u)" = 0 ]; then
  sh scripts/package-test.sh
else
  echo "test: the package test needs root (it makes a private root to install the package in); skipped"
fi
