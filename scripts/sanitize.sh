#!/bin/sh
# Builds everything that can run under AddressSanitizer and UndefinedBehaviorSanitizer (the
# unit tests of the helper's decisions and of the policy tools) and runs it.
set -eu
cd "$(dirname "$0")/.."
cmake --preset sanitize > /dev/null
cmake --build build-sanitize -j"$(nproc)" --target unit_tests
ctest --test-dir build-sanitize -L unit -j"$(nproc)" --output-on-failure
