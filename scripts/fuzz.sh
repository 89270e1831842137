#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time, starting from the
# seed corpus in fuzz/corpus/<target>/. Usage: scripts/fuzz.sh [seconds-per-target]
# Inputs found along the way go to build/fuzz/corpus/ and are not kept; a
# crash, leak, hang or memory blow-up fails the run and leaves the input in
# build/fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p build/fuzz/crashes
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  echo "fuzz: $target for ${seconds}s"
  status=0
  build/fuzz/fuzz/"${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix=build/fuzz/crashes/"$target"- \
    "$work" "$seeds" >build/fuzz/"$target".log 2>&1 || status=$?
  grep -vE '^#[0-9]+' build/fuzz/"$target".log | tail -n 40
  if [[ $status -ne 0 ]]; then
    echo "fuzz: $target failed (status $status); inputs in build/fuzz/crashes/" >&2
    exit 1
  fi
done
echo "fuzz: no crash"
