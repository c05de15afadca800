#!/bin/sh
# Static analysis of the whole tree, sources, tests, benchmarks and fuzz targets alike: clang-tidy with the
# checks chosen in .clang-tidy, and cppcheck. Any finding fails; suppressions are inline only,
# each with its reason.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-analyze -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVAVUDAZUVAR_FUZZ=ON -DVAVUDAZUVAR_BUILD_TESTS=ON -DVAVUDAZUVAR_BUILD_BENCH=ON \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
echo "analyze: clang-tidy"
run-clang-tidy -p build-analyze -quiet "$(pwd)/(common|helper|preload|launcher|policy|tests|fuzz|bench)/" > build-analyze/clang-tidy.log 2>&1 || {
  grep -E '(warning|error):' build-analyze/clang-tidy.log >&2 || tail -n 30 build-analyze/clang-tidy.log >&2
  exit 1
}
echo "analyze: cppcheck"
# cppcheck's style class is left out: it asks for STL algorithms in place of plain loops.
cppcheck --project=build-analyze/compile_commands.json --enable=warning,performance,portability \
         --library=googletest --library=posix --library=gnu --inline-suppr --error-exitcode=1 --quiet --suppress=missingIncludeSystem \
         -i build-analyze "-i$(pwd)/build" 2> build-analyze/cppcheck.log || {
  cat build-analyze/cppcheck.log >&2
  exit 1
}
echo "analyze: no findings"
