#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a number of seconds on a copy of its
# seed corpus (tests/fuzz/corpus/<target>/), so the tree stays unchanged, with
# the target's dictionary (tests/fuzz/<target>.dict) when it has one.
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$1"
seconds="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shopt -s nullglob
for target in "$build_dir"/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "$work/$name"
  if [ -d "tests/fuzz/corpus/$name" ]; then
    cp -r "tests/fuzz/corpus/$name/." "$work/$name/"
  fi
  dict=()
  if [ -f "tests/fuzz/$name.dict" ]; then
    dict=(-dict="tests/fuzz/$name.dict")
  fi
  echo "fuzzing $name for $seconds s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
    "${dict[@]}" "$work/$name" 2>&1 | tail -n 12
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $name failed" >&2
    ls "$work" >&2
    exit 1
  fi
done
