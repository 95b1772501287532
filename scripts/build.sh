#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh normal|asan|tsan|fuzz|clang
# Build trees live in build/<flavour> (or $BUILD_ROOT/<flavour>).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-normal}"
jobs="${JOBS:-$(nproc)}"
case "$flavour" in
  normal) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # Line tables (-g1) are enough for the sanitizers' stack traces and build faster.
  # Tests that drive outside programs run on the normal build only.
  asan)   args=(-DCMAKE_BUILD_TYPE=None -DHALYX_SANITIZE=address "-DCMAKE_CXX_FLAGS=-O1 -g1"
                -DHALYX_OUTSIDE_TESTS=OFF) ;;
  tsan)   args=(-DCMAKE_BUILD_TYPE=None -DHALYX_SANITIZE=thread "-DCMAKE_CXX_FLAGS=-O1 -g1"
                -DHALYX_OUTSIDE_TESTS=OFF) ;;
  # The whole tree with clang, stricter warnings and the assertions on.
  clang)  args=(-DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
                "-DCMAKE_CXX_FLAGS=-O1 -g1 -Wshadow -Wformat=2" -DHALYX_OUTSIDE_TESTS=OFF) ;;
  fuzz)   args=(-DCMAKE_BUILD_TYPE=Debug -DHALYX_FUZZ=ON -DCMAKE_C_COMPILER=clang-14
                -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
build_dir="${BUILD_ROOT:-build}/$flavour"
cmake -S . -B "$build_dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
