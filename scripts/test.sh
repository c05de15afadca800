#!/bin/sh
# The whole test suite: builds everything and runs every test through CTest (the end-to-end
# tests need root: they run the helpers set-user-ID root inside private namespaces; as another
# user they skip), then the unit tests under the sanitizers, the static analysis, each fuzz
# target for FUZZ_SECONDS (default 60), and, as root, the Debian package: built, checked,
# installed, tested end to end, removed and purged. Any failure fails the suite.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -DVAVUDAZUVAR_BUILD_TESTS=ON
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
sh scripts/sanitize.sh
sh scripts/analyze.sh
sh scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
if [ "$(id -u)" = 0 ]; then
  sh scripts/package-test.sh
else
  echo "test: the package test needs root (it installs the package); skipped"
fi
