#!/bin/sh
# Builds, stages the install, and runs the benchmark (as root: it makes its own private
# namespaces, policy and ordinary user, as the end-to-end tests do) and prints its tables: every
# benchmark program that bench/CMakeLists.txt declares, in its order. Arguments name the rows
# to run, all by default; each program runs those of its own (the load test has none and always
# runs).
set -eu
cd "$(dirname "$0")/.."
cmake --preset dev > /dev/null
cmake --build build -j"$(nproc)" > /dev/null
DESTDIR="$(pwd)/build/stage" cmake -P build/stage_install.cmake
first=1
while read -r benchmark; do
  [ -n "$first" ] || echo
  first=
  build/bench/"$benchmark" "$@" < /dev/null
done < build/bench/benchmarks.txt
