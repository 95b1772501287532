#!/usr/bin/env bash
# Installs the dependencies, checks the tree, builds and runs every test:
#   1. the formatting (scripts/check-format.sh) and the layers of the includes,
#   2. every test on the normal build,
#   3. every test but those that drive outside programs on the ASan + UBSan build,
#   4. the concurrency and in-process end-to-end tests on the TSan build,
#   5. every test but those that drive outside programs on the clang build,
#   6. each fuzz target for 30 seconds on its seed corpus, two at a time.
# Every build checks the layers of the includes before it compiles.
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

step "normal build"
scripts/build.sh normal
(cd build/normal && ctest -j "$jobs" --output-on-failure --timeout 300)

step "ASan + UBSan build"
scripts/build.sh asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build/asan && ctest -j "$jobs" --output-on-failure --timeout 600)

step "TSan build (concurrency and in-process end-to-end tests)"
scripts/build.sh tsan
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
(cd build/tsan && ctest -j "$jobs" -L concurrent --output-on-failure --timeout 600 --no-tests=ignore)

step "clang build"
scripts/build.sh clang
(cd build/clang && ctest -j "$jobs" --output-on-failure --timeout 300)

step "fuzz targets, ${fuzz_seconds} s each, two at a time"
scripts/build.sh fuzz
scripts/run-fuzzers.sh build/fuzz "$fuzz_seconds"

step "all tests passed"
