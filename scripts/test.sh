#!/bin/sh
# Builds everything and runs the whole test suite. The end-to-end tests need root (they run
# the helper set-user-ID root inside private namespaces); as another user they skip.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -DVAVUDAZUVAR_BUILD_TESTS=ON
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
