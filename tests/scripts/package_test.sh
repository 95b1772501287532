#!/usr/bin/env bash
# The Debian package as an administrator meets it. Built with CPack from this
# build tree (its binary, no rebuild), then:
#   - its control fields, Depends and maintainer scripts (dpkg-deb -I), and the
#     exact list of its files (dpkg-deb -c);
#   - unpacked (dpkg -x): the manual page renders without a warning and names
#     every option of the usage text; the copyright file is machine-readable;
#   - the unit passes systemd-analyze verify, as if installed (where a mount
#     namespace of its own is allowed; else a copy naming the unpacked program);
#   - the unit's ExecStart, with its paths moved into a temporary tree, run the
#     way the unit says (user, no new privileges, no capabilities, open-file
#     limit, umask, working directory, environment file), serves an SSH session
#     from OpenSSH's client to the scripted TELNET host, writes its host keys,
#     database and session log where the unit lets it, and stops on SIGTERM;
#   - every system call it made and every socket family it used is one the
#     unit's filters allow, and no memory it mapped is writable and executable
#     (traced with strace).
# Steps whose tool or right is missing are skipped, each with its reason.
#   tests/scripts/package_test.sh BUILD_DIR TOOLS_DIR
# Exit status: 0 passed, 1 failed, 77 skipped as a whole.
set -euo pipefail

build=$(cd "$1" && pwd)
tools=$(cd "$2" && pwd)

skip_all() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
note() { echo "-- $*"; }
skip_step() { echo "-- skipped: $*"; }
have() { command -v "$1" >/dev/null 2>&1; }
# Root in a mount namespace of its own (a container may refuse it).
can_unshare_mounts() { [ "$(id -u)" -eq 0 ] && have unshare && unshare --mount true 2>/dev/null; }

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps objdump ssh sshpass python3 gzip setpriv prlimit; do
  have "$tool" || skip_all "$tool is missing (scripts/install-deps.sh)"
done

work=$(mktemp -d /tmp/halyx-package-test.XXXXXX)
chmod 755 "$work"  # the unprivileged user reaches the unpacked tree through it
started=()
cleanup() {  # what is still running here has failed: no orderly end
  for pid in "${started[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the package ------------------------------------------------------------

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
fi
debs=("$work"/out/halyx-proxy_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "not one package in $work/out: ${debs[*]}"
fi
deb=${debs[0]}
note "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

field() { dpkg-deb -f "$deb" "$1"; }
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(field Package)" = halyx-proxy ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$project_version" ] || fail "Version $(field Version), project $project_version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"

# Depends: adduser for the postinst, and the package of every library the
# binary is linked against, as dpkg-shlibdeps found them.
depends=$(field Depends)
note "Depends: $depends"
depends_on() {  # depends_on PACKAGE: named in Depends, with or without a version
  case ", $depends," in
    *", $1 ("* | *", $1,"*) return 0 ;;
    *) return 1 ;;
  esac
}
depends_on adduser || fail "Depends lacks adduser"
# (Pipes here read to their end: a reader that stops early would fail the
# pipeline under pipefail.)
library_cache=$(ldconfig -p)
while read -r library; do
  path=$(awk -v lib="$library" '$1 == lib { print $NF; exit }' <<<"$library_cache")
  [ -n "$path" ] || fail "the binary needs $library, which ldconfig does not know"
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
          dpkg -S "/usr$path" 2>/dev/null || true)
  package=${owner%%:*}
  [ -n "$package" ] || fail "no package owns $path"
  depends_on "$package" || fail "Depends lacks $package (for $library)"
done < <(objdump -p "$build/halyx-proxy" | awk '$1 == "NEEDED" { print $2 }')

# The maintainer scripts and the conffile.
control_members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{ print $1, $NF }' | sort)
for script in postinst prerm postrm; do
  grep -qx -- "-rwxr-xr-x ./$script" <<<"$control_members" ||
    fail "control member $script missing or not 0755: $control_members"
done
[ "$(dpkg-deb --info "$deb" conffiles)" = /etc/default/halyx-proxy ] ||
  fail "conffiles: $(dpkg-deb --info "$deb" conffiles)"

# Exactly these files, with these owners and modes.
expected_files="-rw-r--r-- root/root ./etc/default/halyx-proxy
-rw-r--r-- root/root ./lib/systemd/system/halyx-proxy.service
-rw-r--r-- root/root ./usr/share/doc/halyx-proxy/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/halyx-proxy/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/halyx-proxy/copyright
-rw-r--r-- root/root ./usr/share/man/man8/halyx-proxy.8.gz
-rwxr-xr-x root/root ./usr/bin/halyx-proxy"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
[ "$files" = "$(sort <<<"$expected_files")" ] ||
  fail "the package's files differ:"$'\n'"$(diff <(sort <<<"$expected_files") - <<<"$files")"

# ---- the unpacked tree --------------------------------------------------------

root="$work/root"
dpkg -x "$deb" "$root"
binary="$root/usr/bin/halyx-proxy"
"$binary" --version >/dev/null || fail "the unpacked binary does not run"
usage=$("$binary" --help | tr -d '\r')
homepage=$(sed -n 's/^.*home page[^<]*<\([^>]*\)>.*$/\1/p' <<<"$usage")
[ "$(field Homepage)" = "$homepage" ] || fail "Homepage $(field Homepage), usage text $homepage"

changelog_version=$(zcat "$root/usr/share/doc/halyx-proxy/changelog.gz" |
                    sed -n '1s/^halyx-proxy (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$project_version" ] ||
  fail "the changelog's version $changelog_version is not the project's $project_version"

copyright="$root/usr/share/doc/halyx-proxy/copyright"
[ "$(sed -n 1p "$copyright")" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || fail "copyright names no licence"

# The manual page: no warning from groff or man, the hand-written sections,
# and every option the usage text lists.
page="$work/halyx-proxy.8"
zcat "$root/usr/share/man/man8/halyx-proxy.8.gz" >"$page"
if have groff; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about the manual page:"$'\n'"$warnings"
else
  skip_step "groff is missing: the manual page's roff is not checked"
fi
if have man; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about the manual page:"$'\n'"$warnings"
  rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES SIGNALS "EXIT STATUS" "SEE ALSO"; do
    grep -qx "$section" <<<"$rendered" || fail "the manual page has no $section section"
  done
  while read -r option; do
    grep -Eq -- "^ *$option( |$)" <<<"$rendered" || fail "the manual page does not list $option"
  done < <(sed -n 's/^  \(--[a-z0-9-]*\).*/\1/p' <<<"$usage")
else
  skip_step "man is missing: the manual page is not rendered"
fi

# ---- the maintainer scripts ------------------------------------------------------

# Installed, installed again, removed and purged with dpkg, for real, in a
# throwaway copy-on-write of this very system (an overlay over / in a mount
# namespace of its own), where systemd seems to run and policy-rc.d forbids
# every start and records what was asked of it.
cycle_script="$work/cycle.sh"
cat >"$cycle_script" <<'CYCLE'
set -e
layers=$1 deb=$2
mount --make-rprivate /
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" \
  "$layers/root" || exit 90
mount --rbind /dev "$layers/root/dev"
mount -t proc proc "$layers/root/proc"
cp "$deb" "$layers/root/tmp/package.deb"
exec chroot "$layers/root" sh -s <<'INSIDE'
set -e
mkdir -p /run/systemd/system
printf '#!/bin/sh\necho "$*" >>/tmp/policy.log\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
wants=/etc/systemd/system/multi-user.target.wants/halyx-proxy.service
quietly() { "$@" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }; }
quietly dpkg -i /tmp/package.deb
echo "user $(getent passwd halyx-proxy | cut -d: -f1,6,7)"
echo "group $(getent group halyx-proxy | cut -d: -f1)"
stat -c 'directory %n %U:%G %a' /var/lib/halyx-proxy /var/log/halyx-proxy
[ -L "$wants" ] && echo enabled
chmod 0755 /var/log/halyx-proxy
quietly dpkg -i /tmp/package.deb
echo "users $(getent passwd | grep -c '^halyx-proxy:')"
stat -c 'again %n %a' /var/log/halyx-proxy
quietly dpkg -r halyx-proxy
[ -d /var/lib/halyx-proxy ] && echo "removed, state kept"
quietly dpkg -P halyx-proxy
[ -e /var/lib/halyx-proxy ] || [ -e /var/log/halyx-proxy ] || echo "purged, state gone"
[ -e /etc/default/halyx-proxy ] || echo "purged, options file gone"
[ -L "$wants" ] || echo "purged, not enabled"
getent passwd halyx-proxy >/dev/null && echo "purged, user kept"
sed 's/^/policy-rc.d /' /tmp/policy.log
INSIDE
CYCLE
expected_cycle="user halyx-proxy:/var/lib/halyx-proxy:/usr/sbin/nologin
group halyx-proxy
directory /var/lib/halyx-proxy halyx-proxy:halyx-proxy 750
directory /var/log/halyx-proxy halyx-proxy:halyx-proxy 750
enabled
users 1
again /var/log/halyx-proxy 755
removed, state kept
purged, state gone
purged, options file gone
purged, not enabled
purged, user kept
policy-rc.d halyx-proxy.service start
policy-rc.d halyx-proxy.service restart
policy-rc.d halyx-proxy.service stop"
if ! can_unshare_mounts || ! have chroot; then
  skip_step "installing the package for real needs root, a mount namespace of its own and chroot"
else
  mkdir "$work/layers"
  status=0
  cycle=$(unshare --mount --fork sh "$cycle_script" "$work/layers" "$deb" 2>&1) || status=$?
  if [ "$status" -eq 90 ]; then
    skip_step "cannot lay a copy-on-write layer over / here: $cycle"
  elif [ "$status" -ne 0 ] || [ "$cycle" != "$expected_cycle" ]; then
    fail "installing, reinstalling, removing and purging (status $status):"$'\n'"$(
      diff <(echo "$expected_cycle") <(echo "$cycle"))"
  else
    note "dpkg -i, -i again, -r, -P: user, directories and unit as expected;" \
         "every start, restart and stop asked policy-rc.d"
  fi
fi

# ---- the unit -----------------------------------------------------------------

unit="$root/lib/systemd/system/halyx-proxy.service"
# Every value of a key in [Service], in order.
unit_values() {
  awk -v key="$1" '
    /^\[/ { section = $0; next }
    section != "[Service]" || /^[#;]/ { next }
    index($0, key "=") == 1 { print substr($0, length(key) + 2) }
  ' "$unit"
}
unit_value() { unit_values "$1" | tail -n 1; }

# Where the package cannot be laid over /usr: a copy of the unit whose
# ExecStart names the unpacked program, without the look-up of its manual page
# (rendered above).
verify_unit_copy() {  # verify_unit_copy WHY
  mkdir "$work/unit"
  sed "s|^ExecStart=/usr/bin/halyx-proxy |ExecStart=$binary |" "$unit" \
    >"$work/unit/halyx-proxy.service"
  local verified status=0
  verified=$(systemd-analyze verify --man=no "$work/unit/halyx-proxy.service" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ -n "$verified" ]; then
    fail "systemd-analyze verify:"$'\n'"$verified"
  fi
  note "systemd-analyze verify: clean (a copy naming the unpacked program; $1)"
}

if ! have systemd-analyze; then
  skip_step "systemd-analyze is missing: the unit is not verified"
elif ! can_unshare_mounts; then
  verify_unit_copy "no mount namespace of its own here"
else
  # The unpacked tree laid over /usr and /lib in a mount namespace of its own:
  # systemd-analyze sees the unit, its program and its manual page installed.
  verify_log="$work/verify.log"
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount sh -c '
      mount --make-rprivate / &&
      mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr &&
      mount -t overlay overlay -o "lowerdir=$1/lib:/usr/lib" /usr/lib || exit 90
      systemd-analyze verify halyx-proxy.service || exit 91
      systemd-analyze security --offline=true /lib/systemd/system/halyx-proxy.service |
        tail -n 1' sh "$root" >"$verify_log" 2>&1 || status=$?
  if [ "$status" -eq 90 ]; then
    verify_unit_copy "cannot lay the package over /usr here: $(cat "$verify_log")"
  elif [ "$status" -ne 0 ]; then
    fail "systemd-analyze verify:"$'\n'"$(cat "$verify_log")"
  else
    exposure=$(tail -n 1 "$verify_log")
    [ "$(wc -l <"$verify_log")" -eq 1 ] || fail "systemd-analyze verify:"$'\n'"$(cat "$verify_log")"
    note "systemd-analyze verify: clean; ${exposure#→ }"
  fi
fi

# ---- the unit's command line, run as the unit says -----------------------------

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
ssh_port=$(free_port)
host_port=$(free_port)

# The unit's paths, moved into the temporary tree: what the package installs
# comes from the unpacked tree, what systemd makes for the service from $work.
move_path() {
  case "$1" in
    /usr/* | /etc/* | /lib/*) echo "$root$1" ;;
    /var/*) echo "$work$1" ;;
    *) echo "$1" ;;
  esac
}

if [ "$(id -u)" -eq 0 ]; then
  run_user=nobody
  run_group=$(id -gn nobody)
  note "running as $run_user:$run_group in place of $(unit_value User):$(unit_value Group)"
else
  run_user=$(id -un)
  run_group=$(id -gn)
  note "not root: running as $run_user (already unprivileged), without dropping the bounding set"
fi

# What systemd makes before the start: the state and logs directories, owned
# by the service's user, with their modes.
for kind in State Logs; do
  if [ "$kind" = State ]; then base=/var/lib; else base=/var/log; fi
  for name in $(unit_value "${kind}Directory"); do
    dir=$(move_path "$base/$name")
    mkdir -p "$dir"
    chmod "$(unit_value "${kind}DirectoryMode")" "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown "$run_user:$run_group" "$dir"
    fi
  done
done
state_dir=$(move_path "$(unit_value WorkingDirectory)")
logs_dir=$(move_path "/var/log/$(unit_value LogsDirectory)")
[ -d "$state_dir" ] || fail "WorkingDirectory $(unit_value WorkingDirectory) is not the StateDirectory"

# The environment file, edited as an administrator would: the addresses of
# this test. Its variables, as systemd reads them (NAME=VALUE, quotes removed).
env_file=$(move_path "$(unit_value EnvironmentFile | sed 's/^-//')")
[ -f "$env_file" ] || fail "the unit's environment file is not in the package"
echo "HALYX_PROXY_OPTS=\"--ssh-addr 127.0.0.1:$ssh_port --telnet-host 127.0.0.1:$host_port\"" >>"$env_file"
declare -A unit_env=()
while IFS= read -r line; do
  [[ "$line" =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || continue
  name=${BASH_REMATCH[1]}
  value=${BASH_REMATCH[2]}
  if [[ "$value" =~ ^\"(.*)\"$ ]]; then
    value=${BASH_REMATCH[1]}
  fi
  unit_env[$name]=$value
done < <(grep -v '^[[:space:]]*[#;]' "$env_file"; unit_values Environment | tr ' ' '\n')

# ExecStart's words: "$NAME" splits the variable at blanks, "${NAME}" is one
# word, a path is moved into the tree.
exec_start=$(unit_value ExecStart)
[[ "$exec_start" =~ ^[-@+!:] ]] && fail "ExecStart prefixes are not handled here: $exec_start"
argv=()
for word in $exec_start; do
  if [[ "$word" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -ra split <<<"${unit_env[${BASH_REMATCH[1]}]:-}"
    argv+=("${split[@]}")
  elif [[ "$word" =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
    argv+=("${unit_env[${BASH_REMATCH[1]}]:-}")
  else
    argv+=("$(move_path "$word")")
  fi
done
[ "${argv[0]}" = "$binary" ] || fail "ExecStart does not start the packaged binary: ${argv[0]}"
note "ExecStart: ${argv[*]#"$work"}"

environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             "HOME=$state_dir" "USER=$run_user" "LOGNAME=$run_user" SHELL=/usr/sbin/nologin
             LANG=C.UTF-8)
for name in "${!unit_env[@]}"; do
  environment+=("$name=${unit_env[$name]}")
done

# The privileges: the unit's user, no new privileges, its bounding set.
identity=()
if [ "$(id -u)" -eq 0 ]; then
  bounding=-all
  for capability in $(unit_value CapabilityBoundingSet); do
    capability=${capability,,}
    bounding+=",+${capability#cap_}"
  done
  identity=(--reuid="$run_user" --regid="$run_group" --clear-groups --bounding-set="$bounding"
            --inh-caps=-all)
fi
if [ "$(unit_value NoNewPrivileges)" = yes ]; then
  identity+=(--no-new-privs)
fi

# The open-file limit: the unit's, or the highest this machine lets the test
# set (systemd has the right to raise it; a container's root may not).
nofile=$(unit_value LimitNOFILE)
if ! prlimit --nofile="$nofile:$nofile" true 2>/dev/null; then
  hard=$(ulimit -Hn)
  note "LimitNOFILE=$nofile cannot be set here; using this machine's hard limit $hard"
  nofile=$hard
fi

tracer=()
if ! have strace || ! have systemd-analyze; then
  skip_step "strace or systemd-analyze is missing: the system call filter is not checked"
elif ! strace -f -qq -o /dev/null true 2>/dev/null; then
  skip_step "strace cannot trace here (ptrace refused): the system call filter is not checked"
else
  tracer=(strace -f -qq -o "$work/trace")
fi

# The scripted TELNET host the session reaches.
printf '%s\n' 'send hello from the host\r\n' 'expect ping' 'send pong\r\n' 'pause 200' 'close' \
  >"$work/host.script"
"$tools/telnet_host" --listen "127.0.0.1:$host_port" --script "$work/host.script" --once \
  >"$work/host.out" 2>&1 &
started+=($!)

(
  cd "$state_dir"
  umask "$(unit_value UMask)"
  exec "${tracer[@]}" prlimit --nofile="$nofile:$nofile" \
    setpriv "${identity[@]}" -- env -i "${environment[@]}" "${argv[@]}"
) </dev/null >"$work/gateway.out" 2>"$work/gateway.err" &
launcher=$!
started+=("$launcher")

gateway_log() { cat "$work/gateway.out" "$work/gateway.err"; }
wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
listening() { grep -q "SSH listener on" "$work/gateway.err" || ! kill -0 "$launcher" 2>/dev/null; }
wait_for 30 listening || fail "the gateway did not start:"$'\n'"$(gateway_log)"
kill -0 "$launcher" 2>/dev/null || fail "the gateway ended at its start:"$'\n'"$(gateway_log)"
gateway=$launcher
if [ ${#tracer[@]} -gt 0 ]; then
  gateway=$(pgrep -P "$launcher")
fi
wait_for 10 grep -q "listening on" "$work/host.out" || fail "the TELNET host did not start"

session=$(printf 'ping\r' | timeout 30 sshpass -p 'any password' ssh -tt \
  -o PreferredAuthentications=password -o PubkeyAuthentication=no \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -o ConnectTimeout=10 -p "$ssh_port" alice@127.0.0.1 2>&1) ||
  fail "the SSH session ended with status $?:"$'\n'"$session"$'\n'"$(gateway_log)"
[[ "$session" == *"hello from the host"* && "$session" == *pong* ]] ||
  fail "the session did not relay the host:"$'\n'"$session"
note "an SSH session went through the gateway to the TELNET host and back"

# What the service wrote, where the unit lets it write, as its user.
owned_by_service() {  # owned_by_service PATH MODE
  [ -e "$1" ] || fail "missing: ${1#"$work"}"
  [ "$(stat -c '%U %a' "$1")" = "$run_user $2" ] ||
    fail "${1#"$work"} is $(stat -c '%U %a' "$1"), not $run_user $2"
}
for key in ed25519 rsa ecdsa; do
  owned_by_service "$state_dir/ssh_host_${key}_key.pem" 600
done
owned_by_service "$state_dir/statistics.db" 600
session_log() { [ -n "$(find "$logs_dir" -name '*.log.gz' -print -quit)" ]; }
wait_for 10 session_log || fail "no compressed session log under ${logs_dir#"$work"}"
log_file=$(find "$logs_dir" -name '*.log.gz' -print -quit)
owned_by_service "$log_file" 600
zgrep -q "hello from the host" "$log_file" || fail "the session log lacks the host's output"

# SIGTERM is systemd's stop; exit status 0, or death by SIGTERM itself, is a
# clean stop to systemd.
kill -TERM "$gateway"
stopped() { ! kill -0 "$launcher" 2>/dev/null; }
wait_for 30 stopped || fail "the gateway did not stop on SIGTERM:"$'\n'"$(gateway_log)"
status=0
wait "$launcher" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 143 ] ||
  fail "the gateway stopped with status $status:"$'\n'"$(gateway_log)"
note "stopped by SIGTERM with status $status"

# ---- the system call filter and the address families ---------------------------

if [ ${#tracer[@]} -gt 0 ]; then
  # A group expanded to its calls, nested groups included.
  expand_calls() {
    local member
    systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^ *//; /^#/d; /^$/d' |
      while read -r member; do
        case "$member" in
          @*) expand_calls "$member" ;;
          *) echo "$member" ;;
        esac
      done
  }
  allowed=""
  denied=""
  while read -r filter; do
    if [[ "$filter" == "~"* ]]; then
      for entry in ${filter#"~"}; do denied+=$(expand_calls "$entry")$'\n'; done
    else
      for entry in $filter; do allowed+=$(expand_calls "$entry")$'\n'; done
    fi
  done < <(unit_values SystemCallFilter)
  [ -n "$allowed" ] || fail "the unit has no SystemCallFilter allow list"
  effective=$(comm -23 <(sort -u <<<"$allowed") <(sort -u <<<"$denied" | sed '/^$/d'))

  # The calls the gateway made: everything after the execve of its binary.
  start_line=$(grep -m 1 -nF "execve(\"$binary\"" "$work/trace" | cut -d: -f1)
  [ -n "$start_line" ] || fail "the trace has no start of the gateway"
  used=$(tail -n +"$start_line" "$work/trace" | grep -v -e '--- SIG' -e '+++ ' -e 'resumed>' |
         sed -E 's/^[0-9]+ +//; s/\(.*//' | sort -u)
  # Calls outside the set that fail harmlessly with the unit's EPERM:
  #   mincore - libunwind (loaded with the CPU profiler) probes memory with it
  #             at the start, and uses a pipe instead when it fails.
  harmless="mincore"
  outside=$(comm -23 <(echo "$used") <(echo "$effective"))
  unexpected=$(comm -23 <(echo "$outside") <(tr ' ' '\n' <<<"$harmless" | sort))
  [ -z "$unexpected" ] ||
    fail "system calls the unit's filter refuses:"$'\n'"$unexpected"
  if [ -n "$outside" ] && [ "$(unit_value SystemCallErrorNumber)" != EPERM ]; then
    fail "without SystemCallErrorNumber=EPERM, systemd would end the gateway at: $outside"
  fi
  note "$(wc -l <<<"$used") system calls, all allowed by the unit's filter" \
       "(refused, harmlessly: ${outside:-none})"

  families=$(grep -o 'socket(AF_[A-Z0-9]*' "$work/trace" | sed 's/socket(//' | sort -u)
  for family in $families; do
    [[ " $(unit_value RestrictAddressFamilies) " == *" $family "* ]] ||
      fail "the gateway used $family, which RestrictAddressFamilies refuses"
  done
  note "socket families used: $(tr '\n' ' ' <<<"$families")"

  # MemoryDenyWriteExecute refuses a mapping both writable and executable, and
  # making any memory executable afterwards.
  if [ "$(unit_value MemoryDenyWriteExecute)" = yes ]; then
    write_execute=$(tail -n +"$start_line" "$work/trace" | sed -E 's/^[0-9]+ +//' |
                    grep -E '^(mmap\(.*PROT_WRITE\|PROT_EXEC|mmap\(.*PROT_EXEC\|PROT_WRITE|(pkey_)?mprotect\(.*PROT_EXEC)' ||
                    true)
    [ -z "$write_execute" ] ||
      fail "MemoryDenyWriteExecute would refuse:"$'\n'"$write_execute"
    note "no writable and executable memory (MemoryDenyWriteExecute)"
  fi
fi

echo "PASSED"
