#!/usr/bin/env bash
# Runs every benchmark figure against the gateway (with session logs, and again with
# --no-log) and against two SSH servers relaying to the same TELNET host through socat,
# OpenSSH's sshd and Dropbear, side by side, and prints a table of all of them with the
# gateway's ratios to each plus a JSON file.
#
#   bench/run.sh [--quick] [--targets gateway,gateway-nolog,openssh,dropbear]
#                [--figures a,b,...] [--out DIR]
#
# --quick runs every figure at a small scale (100 sessions, 10 MB, holds of 5 s).
# Needs root: it installs what it lacks (openssh-server, dropbear-bin, socat, python3),
# adds a system user for the baselines' logins, raises the open-file limit and pins
# processes to CPUs.
# Environment: HALYX_PROXY (the gateway binary; default build/normal/halyx-proxy, built
# when missing), SERVER_CPUS, HOST_CPUS, DRIVER_CPUS (taskset lists), BENCH_PORT_BASE.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

quick=0
targets="gateway,gateway-nolog,openssh,dropbear"
figures="setup_rate,setup_rate_unresolved,hold_1000,hold_10000,throughput_1,throughput_10,paste,rtt_alone,rtt_load,monitor"
out_dir="$here/results"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1 ;;
    --targets) targets="$2"; shift ;;
    --figures) figures="$2"; shift ;;
    --out) out_dir="$2"; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [[ $EUID -ne 0 ]]; then
  echo "run.sh: needs root (sshd, dropbear, a system user for their logins, file limits)" >&2
  exit 1
fi

# ---- scale -------------------------------------------------------------------------
if [[ $quick -eq 1 ]]; then
  rate_sessions=100; rate_seconds=10
  # One hold of 100 sessions stands for both hold figures at this scale.
  hold_small=100; hold_large=100; hold_seconds=5
  bulk_bytes=10000000; rtt_samples=200; load_idle=100; paste_bytes=1000000
else
  # 10,000 sessions in one burst run the gateway out of descriptors here (README).
  rate_sessions=4000; rate_seconds=15
  hold_small=1000; hold_large=10000; hold_seconds=30
  bulk_bytes=100000000; rtt_samples=1000; load_idle=1000; paste_bytes=10000000
fi
bulk_sessions=10

# ---- packages, build ----------------------------------------------------------------
install_packages() {
  local missing=()
  [[ -x /usr/sbin/sshd ]] || missing+=(openssh-server)
  [[ -x /usr/sbin/dropbear ]] || missing+=(dropbear-bin)
  command -v socat >/dev/null || missing+=(socat)
  [[ -x /usr/bin/python3 ]] || missing+=(python3)
  command -v taskset >/dev/null || missing+=(util-linux)
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "installing ${missing[*]}" >&2
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

# ---- CPUs, limits, addresses --------------------------------------------------------
# 10,000 sessions: the driver holds one descriptor each, the gateway two or three.
raise_file_limit
if (( $(ulimit -Hn) < 40000 )); then
  echo "open-file limit stays at $(ulimit -Hn): the 10,000-session hold is cut to fit" >&2
fi

# The baseline's clients come from eight loopback addresses, in case a server limits
# logins per address. The gateway's come from 127.0.0.1: it limits nothing per address,
# and the banner of every session looks up the client's name (for up to 1 s), which
# /etc/hosts answers at once for 127.0.0.1 only. setup_rate_unresolved shows the cost
# of clients whose address has no name.
many_sources="127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9"
port_base="${BENCH_PORT_BASE:-16100}"
host_port=$(( port_base + 80 ))
gateway_port=$(( port_base + 22 ))
sshd_port=$(( port_base + 23 ))
dropbear_port=$(( port_base + 24 ))

# ---- processes ----------------------------------------------------------------------
work="$(mktemp -d /tmp/halyx-bench.XXXXXX)"
host_pid=""
server_pid=""

descendants() {  # a process and all below it
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    descendants "$child"
  done
}

stop_server() {
  [[ -n "$server_pid" ]] || return 0
  local tree
  tree=$(descendants "$server_pid" | tr '\n' ' ')
  kill -TERM $tree 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  local pid
  for pid in $tree; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  done
  server_pid=""
}

cleanup() {
  stop_server
  if [[ -n "$host_pid" ]]; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start_gateway() {  # $1: log or nolog
  local dir="$work/gateway"
  mkdir -p "$dir/log" "$dir/keys"
  local extra=()
  [[ $1 == nolog ]] && extra=(--no-log)
  (cd "$dir" && exec taskset -c "$server_cpus" "$proxy" --ssh-addr "127.0.0.1:$gateway_port" \
    --telnet-host "127.0.0.1:$host_port" --log-dir "$dir/log" --cert-dir "$dir/keys" \
    --no-console "${extra[@]}" </dev/null >>"$dir/console.out" 2>&1) &
  server_pid=$!
  wait_port "$gateway_port"
}

prepare_sshd() {
  local dir="$work/sshd"
  mkdir -p "$dir" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$dir/ssh_host_ed25519_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  chmod 755 "$work" "$dir"  # the logged-in user reads authorized_keys
  chmod 644 "$dir/authorized_keys"
  # The baselines' logins: a system user whose shell reads no start-up files, so each
  # session costs the server, /bin/sh's exec and socat, nothing more. "*" is no password
  # at all, yet not a locked account (sshd refuses those without PAM).
  if ! id halyxbench >/dev/null 2>&1; then
    useradd --system --shell /bin/sh --home-dir "$bench_home" --no-create-home -p '*' \
      halyxbench
  fi
  cat >"$dir/sshd_config" <<EOF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_ed25519_key
PidFile $dir/sshd.pid
UsePAM no
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers halyxbench
MaxStartups 100000
MaxSessions 10
LoginGraceTime 120
UseDNS no
PrintMotd no
PrintLastLog no
PermitUserRC no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PermitTTY yes
LogLevel ERROR
ForceCommand exec socat -,raw,echo=0 TCP:127.0.0.1:$host_port
EOF
  /usr/sbin/sshd -t -f "$dir/sshd_config"
}

# Dropbear reads a user's keys only from ~/.ssh/authorized_keys: the bench user's home
# is a root-owned folder that holds that file and nothing else.
bench_home=/var/lib/halyxbench

prepare_dropbear() {
  local dir="$work/dropbear"
  mkdir -p "$dir"
  dropbearkey -t ed25519 -f "$dir/dropbear_ed25519_host_key" >/dev/null 2>&1
  if [[ $(getent passwd halyxbench | cut -d: -f6) != "$bench_home" ]]; then
    usermod --home "$bench_home" halyxbench
  fi
  install -d -m 755 -o root -g root "$bench_home" "$bench_home/.ssh"
  install -m 644 -o root -g root "$work/sshd/authorized_keys" "$bench_home/.ssh/authorized_keys"
}

# Dropbear with its defaults (receive window, limits on unauthenticated connections are
# built in), public keys only, no forwarding, the same relay as the OpenSSH baseline.
start_dropbear() {
  local dir="$work/dropbear"
  taskset -c "$server_cpus" /usr/sbin/dropbear -F -E -m -s -w -j -k \
    -p "127.0.0.1:$dropbear_port" -r "$dir/dropbear_ed25519_host_key" -P "$dir/dropbear.pid" \
    -c "exec socat -,raw,echo=0 TCP:127.0.0.1:$host_port" 2>>"$dir/dropbear.log" &
  server_pid=$!
  wait_port "$dropbear_port"
}

start_sshd() {
  taskset -c "$server_cpus" /usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" \
    2>>"$work/sshd/sshd.log" &
  server_pid=$!
  wait_port "$sshd_port"
}

start_target() {
  case "$1" in
    gateway) start_gateway log ;;
    gateway-nolog) start_gateway nolog ;;
    openssh) start_sshd ;;
    dropbear) start_dropbear ;;
  esac
}

needs_server() {  # whether a figure runs against this target at this scale
  case "$1/$2" in
    openssh/monitor | dropbear/monitor) return 1 ;;
    */setup_rate_unresolved) [[ $1 == gateway ]] ;;  # once is enough
    */hold_10000) [[ $quick -eq 0 ]] ;;
    *) return 0 ;;
  esac
}

# ---- figures ------------------------------------------------------------------------
results="$work/results.jsonl"
: >"$results"

record() {  # target figure json
  printf '{"target": "%s", "figure": "%s", "result": %s}\n' "$1" "$2" "$3" >>"$results"
}

skip() {  # target figure reason
  record "$1" "$2" "{\"skipped\": \"$3\"}"
  echo "  $2: skipped ($3)" >&2
}

run_driver() {  # target figure scenario args...
  local target=$1 figure=$2 scenario=$3
  shift 3
  local port=$gateway_port auth=(--user bench --password bench) sources=""
  if [[ $target == openssh || $target == dropbear ]]; then
    port=$sshd_port
    [[ $target == dropbear ]] && port=$dropbear_port
    auth=(--user halyxbench --key "$work/sshd/client_key")
    sources=$many_sources
  fi
  if [[ $figure == setup_rate_unresolved ]]; then
    sources=$many_sources
  fi
  local output
  if output=$(taskset -c "$driver_cpus" "$driver" "$scenario" --port "$port" "${auth[@]}" \
      --host-port "$host_port" --server-pid "$server_pid" --threads "$driver_threads" \
      --sources "$sources" --timeout 300 --label "$target/$figure" "$@" \
      2>>"$work/driver.err"); then
    record "$target" "$figure" "$output"
  else
    record "$target" "$figure" "{\"error\": \"driver failed, see driver.err\"}"
  fi
}

# Per-session PSS baseline $1 showed at the small hold, in KiB (0 when unknown).
baseline_pss_per_session() {
  /usr/bin/python3 - "$results" "$1" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    row = json.loads(line)
    if row["target"] == sys.argv[2] and row["figure"] == "hold_1000":
        print(int(row["result"].get("pss_per_session_kib", 0)))
        break
else:
    print(0)
EOF
}

# Whether baseline $1 can hold $2 sessions here; prints the reason when it cannot.
baseline_cannot_hold() {
  local target=$1 sessions=$2
  local pty_max
  pty_max=$(cat /proc/sys/kernel/pty/max)
  local per_session
  per_session=$(baseline_pss_per_session "$target")
  local available
  available=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
  if (( per_session * sessions > available * 8 / 10 )); then
    echo "needs about $(( per_session * sessions / 1048576 )) GiB at $per_session KiB a session; $(( available / 1048576 )) GiB available"
    return 0
  fi
  if (( sessions + 64 > pty_max )); then
    echo "every $target session holds a pty and kernel.pty.max is $pty_max"
    return 0
  fi
  return 1
}

run_figure() {  # target figure
  local target=$1 figure=$2
  case "$figure" in
    setup_rate)
      run_driver "$target" "$figure" rate --sessions "$rate_sessions" --seconds "$rate_seconds"
      ;;
    setup_rate_unresolved)
      run_driver "$target" "$figure" rate --sessions "$rate_sessions" --seconds "$rate_seconds"
      ;;
    hold_1000)
      run_driver "$target" "$figure" hold --sessions "$hold_small" --hold-seconds "$hold_seconds"
      ;;
    hold_10000)
      if [[ $quick -eq 1 ]]; then
        return  # the report shows the small hold for both
      fi
      local reason
      if [[ $target != gateway* ]] && reason=$(baseline_cannot_hold "$target" "$hold_large"); then
        skip "$target" "$figure" "$reason"
        return
      fi
      local sessions=$hold_large note=""
      if [[ $target == gateway* ]]; then
        # A gateway session holds its SSH socket, its TELNET socket and, with logs on,
        # its log file. The open-file hard limit bounds how many fit in one process.
        local per_session=3
        [[ $target == gateway-nolog ]] && per_session=2
        local fit=$(( ( $(ulimit -Hn) - 256 ) / per_session ))
        if (( fit < sessions )); then
          note="held $fit, not $sessions: the open-file hard limit is $(ulimit -Hn) and this machine does not allow raising it"
          sessions=$fit
        fi
      fi
      run_driver "$target" "$figure" hold --sessions "$sessions" --hold-seconds "$hold_seconds" \
        --note "$note"
      ;;
    throughput_1)
      run_driver "$target" "$figure" throughput --parallel 1 --bytes "$bulk_bytes"
      ;;
    throughput_10)
      run_driver "$target" "$figure" throughput --parallel 10 --bytes "$bulk_bytes"
      ;;
    rtt_alone)
      run_driver "$target" "$figure" rtt --samples "$rtt_samples"
      ;;
    rtt_load)
      run_driver "$target" "$figure" rtt --samples "$rtt_samples" --idle "$load_idle" \
        --bulk "$bulk_sessions"
      ;;
    paste)
      run_driver "$target" "$figure" paste --bytes "$paste_bytes"
      ;;
    monitor)
      if [[ $target != gateway* ]]; then
        return  # sharing a session is the gateway's own feature
      fi
      run_driver "$target" "$figure" monitor --bytes "$bulk_bytes"
      ;;
    *)
      echo "run.sh: unknown figure $figure" >&2
      exit 2
      ;;
  esac
}

# ---- main ---------------------------------------------------------------------------
install_packages
build_tools
prepare_sshd
prepare_dropbear
start_host "$work/telnet_host.out"

started=$(date +%s)
cpu_model=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
cat >"$work/machine.json" <<EOF
{"cpus": $cpu_count, "cpu_model": "$cpu_model", "kernel": "$(uname -r)",
 "memory_kib": $(awk '/MemTotal/ {print $2}' /proc/meminfo),
 "server_cpus": "$server_cpus", "telnet_host_cpus": "$host_cpus", "driver_cpus": "$driver_cpus",
 "cpu_note": "$cpu_note", "quick": $quick, "date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
 "openssh": "$(/usr/sbin/sshd -V 2>&1 | head -1 || true)",
 "dropbear": "$(/usr/sbin/dropbear -V 2>&1 | head -1 || true)", "socat": "$(socat -V | awk '/socat version/ {print $3; exit}')",
 "gateway": "$proxy"}
EOF
echo "CPUs: servers $server_cpus, TELNET host $host_cpus, driver $driver_cpus ($driver_threads threads)${cpu_note:+; $cpu_note}" >&2

IFS=',' read -ra figure_list <<<"$figures"
IFS=',' read -ra target_list <<<"$targets"
# The baselines go first, so their 10,000-session holds know their memory per session.
ordered=()
for target in "${target_list[@]}"; do [[ $target != gateway* ]] && ordered+=("$target"); done
for target in "${target_list[@]}"; do [[ $target == gateway* ]] && ordered+=("$target"); done
for target in "${ordered[@]}"; do
  echo "== $target" >&2
  for figure in "${figure_list[@]}"; do
    needs_server "$target" "$figure" || continue
    echo "  $figure ($(date +%T))" >&2
    start_target "$target"
    run_figure "$target" "$figure"
    stop_server
  done
done

mkdir -p "$out_dir"
/usr/bin/python3 "$here/report.py" "$work/machine.json" "$results" "$out_dir/results.json" \
  | tee "$out_dir/results.txt"
cp "$work/driver.err" "$out_dir/driver.err" 2>/dev/null || true
echo "took $(( $(date +%s) - started )) s; JSON in $out_dir/results.json" >&2
