#!/usr/bin/env bash
# Installs the dependencies, builds, and starts the demo TELNET host and the
# gateway with its defaults in scratch/ (ignored by git): host keys and session
# logs land there. Connect with:  ssh -p 2222 anyone@127.0.0.1  (any password).
# Extra arguments are passed to the gateway; see halyx-proxy --help.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
scripts/build.sh normal
mkdir -p scratch
cd scratch
"$root/build/normal/tests/telnet_host" --listen 127.0.0.1:6180 > telnet_host.log 2>&1 &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true' EXIT
echo "Demo TELNET host on 127.0.0.1:6180 (log: scratch/telnet_host.log)"
echo "Gateway on :2222 - connect with: ssh -p 2222 anyone@127.0.0.1"
"$root/build/normal/halyx-proxy" "$@"
