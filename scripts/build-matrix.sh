#!/bin/sh
# Builds the tree in scratch build directories with warnings as errors, the way
# other people will build it: Release with GCC, Debug with clang, and the fuzz targets with
# clang, tests and benchmark included. With "all", every build type with both compilers as well.
# Each build is a configure preset of CMakePresets.json, built in build-matrix/PRESET.
# Builds only; it runs nothing.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
mkdir -p build-matrix
presets="gcc-Release clang-Debug clang-Debug-fuzz"
if [ "${1:-}" = all ]; then
  presets=$(cmake --list-presets | sed -n 's/^ *"\(\(gcc\|clang\)-[A-Za-z-]*\)".*/\1/p')
fi
for preset in $presets; do
  dir="build-matrix/$preset"
  echo "build-matrix: $preset"
  cmake --preset "$preset" > "$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
  cmake --build "$dir" -j"$jobs" >> "$dir.log" 2>&1 || {
    grep -E 'error|Error' "$dir.log" | head -n 40 >&2
    echo "build-matrix: $preset failed; the whole log is $dir.log" >&2
    exit 1
  }
done
echo "build-matrix: every build succeeded"
