#!/usr/bin/env bash
# The soak: 100,000 sessions opened and closed through the gateway over 20 minutes,
# from eight IPv4 loopback addresses and ::1, with monitors, escape-menu and keymap
# use, kills from the console, host ends and clients that vanish mixed in. Then the
# gateway must be back at its baseline (threads, descriptors, connection list,
# resident memory), and every session log complete and compressed.
#
#   bench/soak.sh [--quick] [--sessions N] [--seconds S] [--warmup N/S] [--out DIR]
#
# --quick: 5,000 sessions in a minute. --warmup: the warm-up's sessions and seconds
# (3000/40; quick 1000/15). The gateway runs with session logs (gzip), its
# console on a FIFO and its debug server on; a warm-up of the same mix comes first,
# and the baseline is taken after it. The summary is printed and kept in
# bench/results/soak.txt, every figure in bench/results/soak.json.
# Environment: HALYX_PROXY (the gateway binary; default build/normal/halyx-proxy, built
# when missing), SERVER_CPUS, HOST_CPUS, DRIVER_CPUS (taskset lists),
# BENCH_PORT_BASE (ports base+22, base+80 and base+60), KEEP_WORK=1 (keep the run's
# folder: the gateway's output, its logs, the driver's figures).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

sessions=100000
seconds=1200
warmup_sessions=3000
warmup_seconds=40
out_dir="$here/results"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) sessions=5000; seconds=60; warmup_sessions=1000; warmup_seconds=15 ;;
    --sessions) sessions="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --warmup) warmup_sessions="${2%/*}"; warmup_seconds="${2#*/}"; shift ;;
    --out) out_dir="$2"; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

command -v python3 >/dev/null || { echo "soak.sh: needs python3" >&2; exit 1; }
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
build_tools
raise_file_limit

port_base="${BENCH_PORT_BASE:-16100}"
host_port=$(( port_base + 80 ))
gateway_port=$(( port_base + 22 ))
debug_port=$(( port_base + 60 ))
sources="127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9,::1"

work="$(mktemp -d /tmp/halyx-soak.XXXXXX)"
host_pid=""
gateway_pid=""
console_fd=""

cleanup() {
  if [[ -n "$gateway_pid" ]] && kill -0 "$gateway_pid" 2>/dev/null; then
    kill -TERM "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  if [[ -n "$host_pid" ]]; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  if [[ -n "${KEEP_WORK:-}" ]]; then
    echo "soak.sh: the run's files stay in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# The gateway's standard input is a FIFO this script holds open (so that its end
# never starts the gateway's shutdown); the driver and the checks write commands to
# it and read the replies from the gateway's output file.
start_gateway() {
  local dir="$work/gateway"
  mkdir -p "$dir/log" "$dir/keys"
  mkfifo "$work/console.in"
  # shellcheck disable=SC2034  # held open, never read here
  exec {console_fd}<>"$work/console.in"
  : >"$work/console.out"
  (cd "$dir" && exec taskset -c "$server_cpus" "$proxy" \
    --ssh-addr "127.0.0.1:$gateway_port,[::1]:$gateway_port" \
    --telnet-host "127.0.0.1:$host_port" --log-dir "$dir/log" --cert-dir "$dir/keys" \
    --debug-server "127.0.0.1:$debug_port" <"$work/console.in" >>"$work/console.out" 2>&1) &
  gateway_pid=$!
  wait_port "$gateway_port"
  wait_port "$debug_port"
}

run_soak_driver() {  # sessions seconds tokens-file output-file
  taskset -c "$driver_cpus" "$driver" soak --port "$gateway_port" --threads "$driver_threads" \
    --sources "$sources" --sessions "$1" --seconds "$2" --console-in "$work/console.in" \
    --console-out "$work/console.out" --tokens "$3" --server-pid "$gateway_pid" \
    --label soak >"$4" 2>>"$work/driver.err"
}

measure() {  # output-file
  local trim=()
  command -v gdb >/dev/null && trim=(--trim)
  python3 "$here/soak_check.py" measure --pid "$gateway_pid" --console-in "$work/console.in" \
    --console-out "$work/console.out" --debug "http://127.0.0.1:$debug_port" \
    --log-dir "$work/gateway/log" --out "$1" "${trim[@]}"
}

echo "CPUs: gateway $server_cpus, TELNET host $host_cpus, driver $driver_cpus ($driver_threads threads)${cpu_note:+; $cpu_note}; load average $load_before" >&2
start_host "$work/telnet_host.out"
start_gateway

echo "warm-up: $warmup_sessions sessions over $warmup_seconds s ($(date +%T))" >&2
run_soak_driver "$warmup_sessions" "$warmup_seconds" "$work/warmup.tokens" "$work/warmup.json" ||
  echo "soak.sh: the warm-up driver failed, see $work/driver.err" >&2
measure "$work/before.json"
# Only the soak's own logs are checked: the warm-up's go.
rm -rf "$work/gateway/log"/*

echo "soak: $sessions sessions over $seconds s ($(date +%T))" >&2
run_soak_driver "$sessions" "$seconds" "$work/soak.tokens" "$work/soak.json"
measure "$work/after.json" || true
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "checking the session logs ($(date +%T))" >&2
python3 "$here/soak_check.py" logs --log-dir "$work/gateway/log" --tokens "$work/soak.tokens" \
  --out "$work/logs.json" || true

cpu_model=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
cat >"$work/meta.json" <<EOF
{"machine": "$cpu_count CPUs, $cpu_model, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), Linux $(uname -r)",
 "server_cpus": "$server_cpus", "host_cpus": "$host_cpus", "driver_cpus": "$driver_cpus",
 "sources": "clients from ${sources//,/, }", "load_before": "$load_before",
 "load_after": "$load_after", "duration_seconds": $(( $(date +%s) - started )),
 "date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)", "gateway": "$proxy"}
EOF
mkdir -p "$out_dir"
status=0
python3 "$here/soak_check.py" summary --before "$work/before.json" --after "$work/after.json" \
  --driver "$work/soak.json" --logs "$work/logs.json" --meta "$work/meta.json" \
  --out "$out_dir/soak.json" | tee "$out_dir/soak.txt" || status=1
cp "$work/driver.err" "$out_dir/soak-driver.err" 2>/dev/null || true
cp "$work/console.out" "$out_dir/soak-console.out" 2>/dev/null || true
exit "$status"
