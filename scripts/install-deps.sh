#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages.
# Idempotent: installs only what is missing; uses sudo when not run as root.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config git lld
  libssh-dev libssl-dev zlib1g-dev liblz-dev liblzma-dev libzstd-dev liblmdb-dev
  libcpp-httplib-dev libmdnsd-dev libgoogle-perftools-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  openssh-client openssh-server sshpass
  inetutils-telnetd simh
  gzip lzip xz-utils zstd socat procps openssl
  # discovery and diagnostics: a DNS-SD browser inside network namespaces, the
  # CPU profile reader, a headless browser for the live statistics page
  iproute2 python3 python3-zeroconf google-perftools chromium
  # the Debian package and its test: dpkg-shlibdeps, the manual page's checks,
  # systemd-analyze for the unit (installing it starts nothing here), strace
  # for the system call filter, adduser for the package's postinst
  dpkg-dev binutils groff-base man-db systemd strace adduser
  # a second SSH client that can send any channel request and ask for its reply
  python3-asyncssh
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

run_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
run_as_root apt-get update -qq
# Keep package scripts from starting services (sshd, telnetd) on the machine.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | run_as_root tee "$policy" >/dev/null
  run_as_root chmod 755 "$policy"
  added_policy=1
fi
run_as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ "$added_policy" -eq 1 ]; then
  run_as_root rm -f "$policy"
fi
