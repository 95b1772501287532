#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a number of seconds on a copy of its
# seed corpus (tests/fuzz/corpus/<target>/), so the tree stays unchanged, with
# the target's dictionary (tests/fuzz/<target>.dict) when it has one; two
# targets at a time. Ends with a table: each target's executions, seconds,
# corpus inputs and crash inputs.
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS [TARGET...]
# FUZZ_PARALLEL  targets at a time (2)
# FUZZ_RUNS      also stop a target after this many executions (the long run:
#                10000000 with SECONDS 600)
# FUZZ_CPUS      pin the targets to these CPUs (taskset list, e.g. 13,14)
# FUZZ_KEEP      keep the grown corpora, reports and crash inputs in this folder
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$1"
seconds="$2"
shift 2
parallel="${FUZZ_PARALLEL:-2}"
if [ -n "${FUZZ_KEEP:-}" ]; then
  work="$FUZZ_KEEP"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
limits=(-max_total_time="$seconds")
if [ -n "${FUZZ_RUNS:-}" ]; then
  limits+=(-runs="$FUZZ_RUNS")
fi
pin=()
if [ -n "${FUZZ_CPUS:-}" ]; then
  pin=(taskset -c "$FUZZ_CPUS")
fi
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
  "${pin[@]}" "$target" "${limits[@]}" -print_final_stats=1 \
    -artifact_prefix="$work/$name.artifacts/" "${dict[@]}" "$work/$name" >"$work/$name.out" 2>&1 ||
    status=$?
  echo "$status" >"$work/$name.status"
}

targets=()
if [ "$#" -gt 0 ]; then
  for name in "$@"; do
    targets+=("$build_dir/$name")
  done
else
  targets=("$build_dir"/*_fuzz)
fi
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
rows=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  out="$work/$name.out"
  echo "--- $name"
  tail -n 12 "$out"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -n 1)
  time_taken=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$out" | tail -n 1)
  corpus=$(grep -o 'corp: [0-9]*' "$out" | tail -n 1 | cut -d' ' -f2 || true)
  crashes=$(find "$work/$name.artifacts" -type f | wc -l)
  rows+=("| $name | ${executions:-?} | ${time_taken:-?} | ${corpus:-?} | $crashes |")
  if [ "$(cat "$work/$name.status")" -ne 0 ]; then
    echo "fuzz target $name failed" >&2
    ls "$work/$name.artifacts" >&2
    failed=1
  fi
done
echo
echo "| target | executions | time (s) | corpus inputs | crashes |"
echo "|---|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
exit "$failed"
