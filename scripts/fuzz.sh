#!/bin/sh
# Builds the fuzz targets with clang and runs each for SECONDS (default 60), starting from the
# seed corpus in fuzz/corpus. Fails on any finding; the input that found it is left in
# build-fuzz/findings/.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz > /dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets
mkdir -p build-fuzz/findings
status=0
while read -r target; do
  corpus=${target%_fuzz}
  # New inputs go to a scratch corpus; the seeds in the tree are only read.
  scratch=$(mktemp -d)
  echo "fuzz: $target for ${seconds}s"
  if ! build-fuzz/fuzz/$target -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix=build-fuzz/findings/"$target"- "$scratch" fuzz/corpus/"$corpus" \
        < /dev/null > build-fuzz/"$target".log 2>&1; then
    echo "fuzz: $target found a problem:" >&2
    tail -n 40 build-fuzz/"$target".log >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' build-fuzz/"$target".log || true
  fi
  rm -rf "$scratch"
done < build-fuzz/fuzz/targets.txt
exit $status
