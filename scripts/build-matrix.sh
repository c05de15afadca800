#!/bin/sh
# Builds the tree in scratch build directories with warnings as errors, the way
# other people will build it: Release with GCC, Debug with clang, and the fuzz targets with
# clang, tests and benchmark included. With "all", every build type with both compilers as well.
# Builds only; it runs nothing.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
mkdir -p build-matrix
configs="gcc:Release clang:Debug clang:Debug:fuzz"
if [ "${1:-}" = all ]; then
  for type in Release Debug RelWithDebInfo MinSizeRel None; do
    configs="$configs gcc:$type clang:$type"
  done
fi
for config in $configs; do
  compiler=${config%%:*}
  rest=${config#*:}
  type=${rest%%:*}
  options="-DVAVUDAZUVAR_WERROR=ON -DVAVUDAZUVAR_BUILD_TESTS=ON -DVAVUDAZUVAR_BUILD_BENCH=ON"
  name="$compiler-$type"
  case $rest in *:fuzz) options="$options -DVAVUDAZUVAR_FUZZ=ON"; name="$name-fuzz" ;; esac
  if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
  dir="build-matrix/$name"
  echo "build-matrix: $name"
  # shellcheck disable=SC2086 # the options are separate words
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        $options > "$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
  cmake --build "$dir" -j"$jobs" >> "$dir.log" 2>&1 || {
    grep -E 'error|Error' "$dir.log" | head -n 40 >&2
    echo "build-matrix: $name failed; the whole log is $dir.log" >&2
    exit 1
  }
done
echo "build-matrix: every build succeeded"
