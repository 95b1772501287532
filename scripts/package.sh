#!/usr/bin/env bash
# Builds the Debian package from the normal build, in one step:
#   scripts/package.sh
# The package lands in build/normal/package/ (or $BUILD_ROOT/normal/package/);
# install it with
#   sudo apt install ./build/normal/package/halyx-proxy_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh normal
build_dir="${BUILD_ROOT:-build}/normal"
out="$build_dir/package"
rm -rf "$out"
cpack --config "$build_dir/CPackConfig.cmake" -B "$out" >/dev/null
ls "$out"/halyx-proxy_*.deb
