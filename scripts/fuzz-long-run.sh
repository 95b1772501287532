#!/usr/bin/env bash
# The long run of the fuzz targets: each for 10 million executions or 10
# minutes, whichever comes first, two at a time, each pinned to one of the two
# given CPUs, on a copy of its seed corpus with its dictionary. Prints one
# table row per target (target, executions, seconds, corpus inputs, crashes)
# for tests/fuzz/README.md; the grown corpora and any crash inputs stay in
# WORK_DIR.
#   scripts/fuzz-long-run.sh BUILD_DIR CPU_A CPU_B [TARGET...]
# FUZZ_RUNS and FUZZ_SECONDS change the two bounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$1"
cpus=("$2" "$3")
shift 3
runs="${FUZZ_RUNS:-10000000}"
seconds="${FUZZ_SECONDS:-600}"
work="${WORK_DIR:-$(mktemp -d)}"
mkdir -p "$work"

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for target in "$build_dir"/*_fuzz; do
    names+=("$(basename "$target")")
  done
fi

# One target on one CPU: its report in $work/<name>.out.
fuzz_long() {
  local name="$1" cpu="$2"
  mkdir -p "$work/$name" "$work/$name.artifacts"
  if [ -d "tests/fuzz/corpus/$name" ]; then
    cp -r "tests/fuzz/corpus/$name/." "$work/$name/"
  fi
  local dict=()
  if [ -f "tests/fuzz/$name.dict" ]; then
    dict=(-dict="tests/fuzz/$name.dict")
  fi
  local status=0
  taskset -c "$cpu" "$build_dir/$name" -runs="$runs" -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$work/$name.artifacts/" "${dict[@]}" \
    "$work/$name" >"$work/$name.out" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}

for ((i = 0; i < ${#names[@]}; i += 2)); do
  fuzz_long "${names[i]}" "${cpus[0]}" &
  if [ $((i + 1)) -lt "${#names[@]}" ]; then
    fuzz_long "${names[i + 1]}" "${cpus[1]}" &
  fi
  wait
done

echo "| target | executions | time (s) | corpus inputs | crashes |"
echo "|---|---:|---:|---:|---:|"
for name in "${names[@]}"; do
  out="$work/$name.out"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -n 1)
  time_taken=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$out" | tail -n 1)
  corpus=$(grep -o 'corp: [0-9]*' "$out" | tail -n 1 | cut -d' ' -f2)
  crashes=$(find "$work/$name.artifacts" -type f | wc -l)
  if [ "$(cat "$work/$name.status")" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    crashes="exit $(cat "$work/$name.status")"
  fi
  echo "| $name | ${executions:-?} | ${time_taken:-?} | ${corpus:-?} | $crashes |"
done
echo "work directory: $work" >&2
