#!/bin/sh
# Static analysis of the whole tree, sources, tests, benchmarks and fuzz targets alike: the
# layout that .clang-format describes, shellcheck on the shell scripts and the completions,
# clang-tidy with the checks chosen in .clang-tidy, and cppcheck. Every step runs; any finding
# fails. Suppressions are inline only, each with its reason.
set -eu
cd "$(dirname "$0")/.."
sources="common helper preload launcher policy tests fuzz bench"
status=0
echo "analyze: clang-format"
# clang-format prints each place that differs; `clang-format -i FILE` writes the layout.
# shellcheck disable=SC2086 # the directories are separate words
find $sources -name '*.[ch]' -o -name '*.cpp' | sort | xargs clang-format --dry-run --Werror || status=1
echo "analyze: shellcheck"
shellcheck --severity=warning scripts/*.sh tests/*/*.sh .ci/run debian/postinst debian/postrm || status=1
# The completions are bash; brindlet-policy's sources brindlet's from beside it.
shellcheck --severity=warning --shell=bash --external-sources --source-path=completion completion/*.in ||
  status=1
cmake --preset analyze > /dev/null
echo "analyze: clang-tidy"
run-clang-tidy -p build-analyze -quiet "$(pwd)/($(echo "$sources" | tr ' ' '|'))/" > build-analyze/clang-tidy.log 2>&1 || {
  grep -E '(warning|error):' build-analyze/clang-tidy.log >&2 || tail -n 30 build-analyze/clang-tidy.log >&2
  status=1
}
echo "analyze: cppcheck"
# cppcheck's style class is left out: it asks for STL algorithms in place of plain loops.
cppcheck --project=build-analyze/compile_commands.json --enable=warning,performance,portability \
         --library=googletest --library=posix --library=gnu --inline-suppr --error-exitcode=1 --quiet --suppress=missingIncludeSystem \
         -i build-analyze "-i$(pwd)/build" 2> build-analyze/cppcheck.log || {
  cat build-analyze/cppcheck.log >&2
  status=1
}
[ "$status" = 0 ] && echo "analyze: no findings"
exit "$status"
