#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a number of seconds on a copy of its
# seed corpus (tests/fuzz/corpus/<target>/), so the tree stays unchanged, with
# the target's dictionary (tests/fuzz/<target>.dict) when it has one; two
# targets at a time (FUZZ_PARALLEL to change that).
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$1"
seconds="$2"
parallel="${FUZZ_PARALLEL:-2}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shopt -s nullglob

# One target: its corpus copy, its run, its report in $work/<name>.out and its
# status in $work/<name>.status.
fuzz_one() {
  local target="$1" name
  name=$(basename "$target")
  mkdir -p "$work/$name" "$work/$name.artifacts"
  if [ -d "tests/fuzz/corpus/$name" ]; then
    cp -r "tests/fuzz/corpus/$name/." "$work/$name/"
  fi
  local dict=()
  if [ -f "tests/fuzz/$name.dict" ]; then
    dict=(-dict="tests/fuzz/$name.dict")
  fi
  local status=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/$name.artifacts/" "${dict[@]}" "$work/$name" >"$work/$name.out" 2>&1 ||
    status=$?
  echo "$status" >"$work/$name.status"
}

targets=("$build_dir"/*_fuzz)
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "fuzzing $(basename "$target") for $seconds s"
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  echo "--- $name"
  tail -n 12 "$work/$name.out"
  if [ "$(cat "$work/$name.status")" -ne 0 ]; then
    echo "fuzz target $name failed" >&2
    ls "$work/$name.artifacts" >&2
    failed=1
  fi
done
exit "$failed"
