#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time, starting from the
# seed corpus in fuzz/corpus/<target>/. Usage: scripts/fuzz.sh [seconds-per-target]
# or scripts/fuzz.sh minimise.
# Inputs found along the way go to build/fuzz/corpus/ and are not kept; a
# crash, leak, hang or memory blow-up fails the run and leaves the input in
# build/fuzz/crashes/.
#
# `scripts/fuzz.sh minimise` instead shrinks each seed corpus in place with
# libFuzzer's -merge=1: the seeds listed in fuzz/corpus/keep.txt stay, every
# other seed only while it adds coverage. Review the result with git status.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=run
if [[ ${1:-} == minimise ]]; then
  mode=minimise
  shift
fi
seconds=${1:-60}

scripts/setup.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

flags=(-timeout=10 -rss_limit_mb=2048 -max_len=65536)

# corpus_size DIR: "N files, B bytes".
corpus_size() {
  find "$1" -type f -printf '%s\n' | awk '{ bytes += $1 } END { printf "%d files, %d bytes\n", NR, bytes }'
}

# minimise TARGET: merges fuzz/corpus/TARGET into a fresh directory that
# starts with TARGET's kept seeds, then puts the result in its place.
minimise() {
  local target=$1 seeds=fuzz/corpus/$1 fresh=build/fuzz/minimise/$1 name file sum
  rm -rf "$fresh"
  mkdir -p "$fresh"
  # Seeds already in the output directory count as the corpus that the others
  # must add to, and are never dropped.
  while read -r name; do
    [[ -f $seeds/$name ]] || { echo "fuzz: fuzz/corpus/keep.txt names $seeds/$name, which is missing" >&2; exit 1; }
    cp "$seeds/$name" "$fresh/"
  done < <(sed -nE "s|^$target/([^[:space:]]+).*|\1|p" fuzz/corpus/keep.txt)
  # Edges only (-use_counters=0): with hit counts, every longer copy of a
  # script loops a different number of times and so counts as new.
  if ! build/fuzz/fuzz/"${target}_fuzz" -merge=1 -use_counters=0 "${flags[@]}" "$fresh" "$seeds" \
    >build/fuzz/"$target"-minimise.log 2>&1; then
    tail -n 20 build/fuzz/"$target"-minimise.log
    echo "fuzz: merging $target failed; fuzz/corpus/$target is unchanged" >&2
    exit 1
  fi
  # libFuzzer names what it copies by the SHA-1 of the content; give each
  # seed back the name it had.
  declare -A names=()
  for file in "$seeds"/*; do
    sum=$(sha1sum <"$file" | cut -d' ' -f1)
    names[$sum]=$(basename "$file")
  done
  for file in "$fresh"/*; do
    name=$(basename "$file")
    if [[ -n ${names[$name]:-} && ${names[$name]} != "$name" ]]; then
      mv "$file" "$fresh/${names[$name]}"
    fi
  done
  echo "fuzz: $target: $(corpus_size "$seeds") -> $(corpus_size "$fresh")"
  rm -rf "$seeds"
  mv "$fresh" "$seeds"
}

if [[ $mode == minimise ]]; then
  for seeds in fuzz/corpus/*/; do
    minimise "$(basename "$seeds")"
  done
  exit 0
fi

mkdir -p build/fuzz/crashes
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  echo "fuzz: $target for ${seconds}s"
  status=0
  build/fuzz/fuzz/"${target}_fuzz" -max_total_time="$seconds" "${flags[@]}" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/crashes/"$target"- "$work" "$seeds" >build/fuzz/"$target".log 2>&1 || status=$?
  grep -vE '^#[0-9]+' build/fuzz/"$target".log | tail -n 40
  if [[ $status -ne 0 ]]; then
    echo "fuzz: $target failed (status $status); inputs in build/fuzz/crashes/" >&2
    exit 1
  fi
done
echo "fuzz: no crash"
