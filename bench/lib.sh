# shellcheck shell=bash disable=SC2034,SC2154  # sets and reads the sourcing script's variables
# Shared by bench/run.sh and bench/soak.sh (sourced, not run): the tools' build, the
# CPUs each process is pinned to, the open-file limit and the wait for a listener.
# Expects $here (bench/) and $root (the repository) to be set.

build_tools() {
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$here/build" >/dev/null
  proxy="${HALYX_PROXY:-$root/build/normal/halyx-proxy}"
  if [[ ! -x "$proxy" ]]; then
    "$root/scripts/build.sh" normal >/dev/null
  fi
  driver="$here/build/bench_driver"
  telnet_host="$here/build/bench_telnet_host"
}

# The servers on CPUs 2 and 3, the TELNET host on 4 and 5, the driver on 6 to 13 of
# this 15-CPU machine; with fewer CPUs they move down, and share them below 5.
cpu_count=$(nproc)
cpu_note=""
if [[ $cpu_count -ge 12 ]]; then
  default_server="2,3"; default_host="4,5"
  default_driver="6-$(( cpu_count - 2 < 13 ? cpu_count - 2 : 13 ))"
elif [[ $cpu_count -ge 5 ]]; then
  default_server="0,1"; default_host="2"; default_driver="3-$(( cpu_count - 1 ))"
else
  default_server="0,1"; default_host="0-$(( cpu_count - 1 ))"
  default_driver="0-$(( cpu_count - 1 ))"
  cpu_note="only $cpu_count CPUs: the driver and the TELNET host share the servers' CPUs"
fi
server_cpus="${SERVER_CPUS:-$default_server}"
host_cpus="${HOST_CPUS:-$default_host}"
driver_cpus="${DRIVER_CPUS:-$default_driver}"

count_cpus() {  # number of CPUs in a taskset list such as 2,3 or 6-13
  local total=0 part
  IFS=',' read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      total=$(( total + ${part#*-} - ${part%-*} + 1 ))
    else
      total=$(( total + 1 ))
    fi
  done
  echo "$total"
}
driver_threads=$(count_cpus "$driver_cpus")
host_threads=$(count_cpus "$host_cpus")

# The hard limit can only be raised with CAP_SYS_RESOURCE; where it is missing it stays.
raise_file_limit() {
  ulimit -Hn 1048576 2>/dev/null || true
  ulimit -Sn "$(ulimit -Hn)"
}

wait_port() {  # waits up to 30 s for a listener on 127.0.0.1:$1
  local i
  for (( i = 0; i < 300; i++ )); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2
  return 1
}

start_host() {  # the benchmark TELNET host on port $host_port, output to $1
  taskset -c "$host_cpus" "$telnet_host" --port "$host_port" --threads "$host_threads" \
    >"$1" 2>&1 &
  host_pid=$!
  wait_port "$host_port"
}
