#!/usr/bin/env bash
# Installs the dependencies, checks the tree, builds and runs every test:
#   1. the formatting (scripts/check-format.sh) and the layers of the includes,
#   2. every test on the normal build,
#   3. every test but those that drive outside programs on the ASan + UBSan build,
#   4. the concurrency and in-process end-to-end tests on the TSan build,
#   5. every test but those that drive outside programs on the clang build,
#   6. each fuzz target for 30 seconds on its seed corpus, two at a time.
# Every build checks the layers of the includes before it compiles. Each build
# after the first runs in the background while the tests of the one before run.
# Stops at the first failure with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="${JOBS:-$(nproc)}"
fuzz_seconds="${FUZZ_SECONDS:-30}"

step() { printf '\n=== %s ===\n' "$*"; }

step "formatting and layers"
scripts/check-format.sh
scripts/check-includes.sh

# While the tests of one flavour run, the next flavour builds in the background
# at the lowest priority: the tests spend most of their time waiting for
# processes, sockets and timers, and the build takes the cores they leave
# idle without slowing them. Its output follows once it has finished.
build_pid=""
build_log=""
build_flavour=""
stop_background_build() {
  if [ -n "$build_pid" ]; then
    kill -- "-$build_pid" 2>/dev/null || true
    wait "$build_pid" 2>/dev/null || true
  fi
  if [ -n "$build_log" ]; then
    rm -f "$build_log"
  fi
}
trap stop_background_build EXIT
start_build() {
  build_flavour="$1"
  build_log=$(mktemp)
  # Its own process group (setsid), so that a failure here ends the whole build.
  setsid nice -n 19 scripts/build.sh "$build_flavour" >"$build_log" 2>&1 &
  build_pid=$!
}
finish_build() {
  local status=0
  step "$1 (built in the background)"
  wait "$build_pid" || status=$?
  build_pid=""
  cat "$build_log"
  rm -f "$build_log"
  build_log=""
  if [ "$status" -ne 0 ]; then
    echo "the $build_flavour build failed" >&2
    exit "$status"
  fi
}

step "normal build"
scripts/build.sh normal
start_build asan
(cd build/normal && ctest -j "$jobs" --output-on-failure --timeout 300)

finish_build "ASan + UBSan build"
start_build tsan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build/asan && ctest -j "$jobs" --output-on-failure --timeout 600)

finish_build "TSan build (concurrency and in-process end-to-end tests)"
start_build clang
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
(cd build/tsan && ctest -j "$jobs" -L concurrent --output-on-failure --timeout 600 --no-tests=ignore)

finish_build "clang build"
start_build fuzz
(cd build/clang && ctest -j "$jobs" --output-on-failure --timeout 300)

finish_build "fuzz build"
step "fuzz targets, ${fuzz_seconds} s each, two at a time"
scripts/run-fuzzers.sh build/fuzz "$fuzz_seconds"

step "all tests passed"
