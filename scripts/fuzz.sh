#!/bin/sh
# Builds the fuzz targets with clang and runs each for SECONDS (default 60), starting from the
# seed corpus in fuzz/corpus. Fails on any finding; the input that found it is left in
# build-fuzz/findings/.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVAVUDAZUVAR_FUZZ=ON -DVAVUDAZUVAR_BUILD_TESTS=OFF > /dev/null
cmake --build build-fuzz -j"$(nproc)" --target rule_line_fuzz pieces_fuzz arguments_fuzz program_kind_fuzz
mkdir -p build-fuzz/findings
status=0
for target in rule_line_fuzz pieces_fuzz arguments_fuzz program_kind_fuzz; do
  corpus=${target%_fuzz}
  # New inputs go to a scratch corpus; the seeds in the tree are only read.
  scratch=$(mktemp -d)
  echo "fuzz: $target for ${seconds}s"
  if ! build-fuzz/fuzz/$target -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix=build-fuzz/findings/"$target"- "$scratch" fuzz/corpus/"$corpus" \
        > build-fuzz/"$target".log 2>&1; then
    echo "fuzz: $target found a problem:" >&2
    tail -n 40 build-fuzz/"$target".log >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' build-fuzz/"$target".log || true
  fi
  rm -rf "$scratch"
done
exit $status
