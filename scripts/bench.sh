#!/bin/sh
# Builds, stages the install, and runs the benchmark (as root: it makes its own private
# namespaces, policy and ordinary user, as the end-to-end tests do) and prints its table.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -DVAVUDAZUVAR_BUILD_TESTS=ON -DVAVUDAZUVAR_BUILD_BENCH=ON > /dev/null
cmake --build build -j"$(nproc)" > /dev/null
DESTDIR="$(pwd)/build/stage" cmake -P build/stage_install.cmake
build/bench/vavudazuvar_bench "$@"
echo
build/bench/supervisor_bench
echo
build/bench/vavudazuvar_load
echo
build/bench/ports_bench
