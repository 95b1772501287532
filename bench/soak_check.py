#!/usr/bin/env python3
"""The soak's checks of the gateway from outside: its figures at rest, its session
logs, and the summary.

    soak_check.py measure --pid PID --console-in FIFO --console-out FILE
                          --debug URL --log-dir DIR --out FILE.json [--trim]
    soak_check.py logs --log-dir DIR --tokens FILE --out FILE.json
    soak_check.py summary --before FILE.json --after FILE.json --driver FILE.json
                          --logs FILE.json --meta FILE.json --out FILE.json

"measure" waits until the gateway is at rest (no connection in its connection list,
no session log left uncompressed, under 2% of a CPU over a second), then reads its
threads, descriptors and resident set from /proc, the allocator's bytes in use from
the debug server, and the connection list's size; with --trim it then has the
gateway call malloc_trim(0) through gdb and reads the resident set again.
"""
import argparse
import gzip
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

START_LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Session start\r\n")
END_LINE = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Session end \(link time (\d+h)?(\d+m)?\d+s\)\r\n$")
TOKEN = re.compile(rb"tok(\d+)\.")
LIST_ROW = re.compile(r"^\|\s*[0-9a-f]{6}\s*\|")
STAT_ROW = re.compile(r"^\|\s*(.+?)\s*\|\s*(\S.*?)\s*\|")

# Slack of the memory figures after the soak, against the baseline (see bench/README.md).
RSS_TOLERANCE = 16 * 1024 * 1024
TRIMMED_RSS_TOLERANCE = 4 * 1024 * 1024
IN_USE_TOLERANCE = 1024 * 1024


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Console:
    """The gateway's standard input (a FIFO) and the file its standard output goes to."""

    def __init__(self, fifo, output):
        self.fifo = open(fifo, "w")
        self.output = open(output, "rb")
        self.output.seek(0, os.SEEK_END)

    def ask(self, command, done, seconds=10):
        """Writes a command and reads its output until done(lines) holds."""
        self.fifo.write(command + "\n")
        self.fifo.flush()
        lines, partial = [], b""
        deadline = time.time() + seconds
        while time.time() < deadline:
            chunk = self.output.read()
            if chunk:
                partial += chunk
                *complete, partial = partial.split(b"\n")
                lines += [line.decode("utf-8", "replace").strip("\r ") for line in complete]
                if done(lines):
                    return lines
            else:
                time.sleep(0.05)
        return None

    def registry_size(self):
        """Rows of the connection list ("L"), 0 when it says there are none."""
        def complete(lines):
            if any("No active connections." in line for line in lines):
                return True
            borders = [i for i, line in enumerate(lines) if line.startswith("+=")]
            return len(borders) >= 3
        lines = self.ask("L", complete)
        if lines is None:
            return None
        if any("No active connections." in line for line in lines):
            return 0
        return sum(1 for line in lines if LIST_ROW.match(line))

    def statistics(self):
        """The rows of the statistics report ("s") as name -> text."""
        lines = self.ask("s", lambda lines: sum(l.startswith("+=") for l in lines) >= 7)
        rows = {}
        for line in lines or []:
            match = STAT_ROW.match(line)
            if match and match.group(1) != "Statistic":
                rows[match.group(1)] = match.group(2)
        return rows


def uncompressed_logs(log_dir):
    return sum(1 for _, _, files in os.walk(log_dir) for name in files if name.endswith(".log"))


def wait_at_rest(pid, console, log_dir, seconds=180):
    deadline = time.time() + seconds
    waited_from = time.time()
    while True:
        size = console.registry_size()
        pending = uncompressed_logs(log_dir)
        before = cpu_seconds(pid)
        time.sleep(1)
        used = cpu_seconds(pid) - before
        if size == 0 and pending == 0 and used < 0.02:
            return time.time() - waited_from
        if time.time() > deadline:
            print(f"soak_check: not at rest after {seconds} s: {size} connections, "
                  f"{pending} logs uncompressed, {used:.2f} CPU seconds in the last second",
                  file=sys.stderr)
            return None


def allocator_figures(debug_url):
    with urllib.request.urlopen(debug_url + "/debug/vars", timeout=10) as response:
        memstats = json.load(response).get("memstats", {})
    return memstats


def trim(pid):
    """malloc_trim(0) in the gateway through gdb; False when gdb cannot."""
    try:
        done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (int)malloc_trim(0)"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0 and b"$1 =" in done.stdout


def measure(args):
    console = Console(args.console_in, args.console_out)
    rest = wait_at_rest(args.pid, console, args.log_dir)
    figures = {"rest_wait_seconds": rest,
               "threads": len(os.listdir(f"/proc/{args.pid}/task")),
               "descriptors": len(os.listdir(f"/proc/{args.pid}/fd")),
               "resident": proc_status(args.pid, "VmRSS"),
               "peak_resident": proc_status(args.pid, "VmHWM"),
               "registry": console.registry_size()}
    memstats = allocator_figures(args.debug)
    figures["memstats"] = memstats
    figures["statistics"] = console.statistics()
    if args.trim:
        if trim(args.pid):
            time.sleep(0.5)
            figures["trimmed_resident"] = proc_status(args.pid, "VmRSS")
        else:
            figures["trimmed_resident"] = None
    with open(args.out, "w") as out:
        json.dump(figures, out, indent=1)
    return 0 if rest is not None else 1


def gzip_test(paths):
    """Paths that `gzip -t` refuses, testing many files per process."""
    bad = []
    for i in range(0, len(paths), 1000):
        batch = paths[i:i + 1000]
        if subprocess.run(["gzip", "-t", *batch], stderr=subprocess.DEVNULL).returncode != 0:
            bad += [path for path in batch
                    if subprocess.run(["gzip", "-t", path], stderr=subprocess.DEVNULL).returncode]
    return bad


def check_logs(args):
    compressed, uncompressed, others = [], [], []
    for folder, _, files in os.walk(args.log_dir):
        for name in files:
            path = os.path.join(folder, name)
            if name.endswith(".log.gz"):
                compressed.append(path)
            elif name.endswith(".log"):
                uncompressed.append(path)
            else:
                others.append(path)
    compressed.sort()
    refused = set(gzip_test(compressed))
    no_start, no_end, no_token, several_tokens, unreadable = [], [], [], [], []
    logs_of = {}
    for path in compressed:
        if path in refused:
            continue
        try:
            with gzip.open(path, "rb") as log:
                data = log.read()
        except (OSError, EOFError) as error:
            unreadable.append(f"{path}: {error}")
            continue
        if not START_LINE.match(data):
            no_start.append(path)
        if not END_LINE.search(data):
            no_end.append(path)
        tokens = set(TOKEN.findall(data))
        if not tokens:
            no_token.append(path)
        elif len(tokens) > 1:
            several_tokens.append(path)
        for number in tokens:
            logs_of.setdefault(int(number), []).append(path)
    echoed, sent = set(), set()
    with open(args.tokens) as lines:
        for line in lines:
            number, _kind, was_echoed, _failed = line.split()
            sent.add(int(number))
            if was_echoed == "1":
                echoed.add(int(number))
    missing = sorted(echoed - logs_of.keys())
    strangers = sorted(logs_of.keys() - sent)
    doubled = sorted(number for number, paths in logs_of.items() if len(paths) > 1)
    result = {"log_files": len(compressed) + len(uncompressed) + len(others),
              "compressed": len(compressed), "gzip_t_failed": len(refused),
              "uncompressed_left": len(uncompressed), "other_files": len(others),
              "unreadable": len(unreadable), "without_start_line": len(no_start),
              "without_end_line": len(no_end), "without_token": len(no_token),
              "several_tokens": len(several_tokens), "sessions_with_log_expected": len(echoed),
              "sessions_without_log": len(missing), "tokens_in_two_logs": len(doubled),
              "unknown_tokens": len(strangers),
              "examples": {"gzip_t_failed": sorted(refused)[:5], "uncompressed": uncompressed[:5],
                           "others": others[:5], "unreadable": unreadable[:5],
                           "without_start_line": no_start[:5], "without_end_line": no_end[:5],
                           "without_token": no_token[:5], "sessions_without_log": missing[:5],
                           "tokens_in_two_logs": doubled[:5]}}
    with open(args.out, "w") as out:
        json.dump(result, out, indent=1)
    problems = (len(refused) + len(uncompressed) + len(others) + len(unreadable) + len(no_start)
                + len(no_end) + len(no_token) + len(several_tokens) + len(missing) + len(doubled)
                + len(strangers))
    return 0 if problems == 0 else 1


def mib(value):
    return "-" if value is None else f"{value / 1048576:.1f} MiB"


def summary(args):
    before = json.load(open(args.before))
    after = json.load(open(args.after))
    driver = json.load(open(args.driver))
    logs = json.load(open(args.logs))
    meta = json.load(open(args.meta))
    checks = []  # (label, before, after, verdict)

    def exact(label, key):
        checks.append((label, before[key], after[key], before[key] == after[key]))

    exact("threads", "threads")
    exact("descriptors", "descriptors")
    checks.append(("registry (connection list rows)", before["registry"], after["registry"],
                   before["registry"] == 0 and after["registry"] == 0))
    grown = after["resident"] - before["resident"]
    checks.append((f"resident set (tolerance +{mib(RSS_TOLERANCE)})", mib(before["resident"]),
                   mib(after["resident"]), grown <= RSS_TOLERANCE))
    if before.get("trimmed_resident") and after.get("trimmed_resident"):
        grown = after["trimmed_resident"] - before["trimmed_resident"]
        checks.append((f"resident after malloc_trim (tolerance +{mib(TRIMMED_RSS_TOLERANCE)})",
                       mib(before["trimmed_resident"]), mib(after["trimmed_resident"]),
                       grown <= TRIMMED_RSS_TOLERANCE))
    in_use_before = before["memstats"].get("inUse")
    in_use_after = after["memstats"].get("inUse")
    if in_use_before is not None and in_use_after is not None:
        checks.append((f"allocator bytes in use (tolerance +{mib(IN_USE_TOLERANCE)})",
                       mib(in_use_before), mib(in_use_after),
                       in_use_after - in_use_before <= IN_USE_TOLERANCE))
    lines = []
    out = lines.append
    out(f"Soak: {driver['sessions']} sessions in {driver['seconds']:.0f} s "
        f"({driver['sessions_per_second']:.1f}/s; submitted over {driver['submit_seconds']:.0f} s), "
        f"{meta['sources']}")
    out(f"Machine: {meta['machine']}; gateway on CPUs {meta['server_cpus']}, TELNET host on "
        f"{meta['host_cpus']}, driver on {meta['driver_cpus']}")
    out(f"Load average: {meta['load_before']} before, {meta['load_after']} after")
    out(f"Setup latency (connect to host greeting): p50 {driver['setup_latency']['p50_ms']:.1f} ms, "
        f"p99 {driver['setup_latency']['p99_ms']:.1f} ms, max {driver['setup_latency']['max_ms']:.1f} ms")
    out("")
    out(f"{'kind':<22} {'sessions':>9} {'failed':>7} {'setup p50 ms':>13} {'p99 ms':>8}")
    for kind, count in driver["kinds"].items():
        setup = count.get("setup_latency")
        p50 = f"{setup['p50_ms']:.1f}" if setup else "-"
        p99 = f"{setup['p99_ms']:.1f}" if setup else "-"
        out(f"{kind:<22} {count['sessions']:>9} {count['failed']:>7} {p50:>13} {p99:>8}")
    out(f"{'all':<22} {driver['sessions']:>9} {driver['failed']:>7}")
    out("")
    out("Errors by kind:" + ("" if driver["errors"] else " none"))
    for text, count in driver["errors"].items():
        out(f"  {count:>6}  {text}")
    kills = driver["kills"]
    out(f"Kills: {kills['sent']} 'k ID' sent for {kills['requested']} sessions, "
        f"{kills['terminated_seen']} saw the termination notice, {kills['not_found']} not found, "
        f"{kills['ended_before_kill']} ended before their kill; {kills['lists_asked']} lists asked")
    out(f"Monitors that saw the watched session's output: {driver['monitors_saw_copy']}")
    stats = after.get("statistics", {})
    picked = ["Peak Concurrent Connections", "SSH Total Connections", "* SSH User Sessions",
              "* SSH Monitoring Sessions",
              "* SSH Handshake Errors", "* SSH Other Errors/Disconnects",
              "Connections Killed by Admin", "TELNET Total Connections"]
    out("Gateway statistics after: " + ", ".join(f"{name.lstrip('* ')} {stats.get(name, '?')}"
                                                 for name in picked))
    out("")
    out(f"{'figure':<52} {'baseline':>12} {'after':>12}")
    for label, value_before, value_after, good in checks:
        out(f"{label:<52} {str(value_before):>12} {str(value_after):>12}  "
            f"{'ok' if good else 'FAILED'}")
    out("Peak resident set of the gateway over the whole run (VmHWM): "
        f"{mib(after.get('peak_resident'))}")
    out("")
    log_problems = {key: value for key, value in logs.items()
                    if key not in ("log_files", "compressed", "sessions_with_log_expected",
                                   "examples") and value}
    out(f"Session logs: {logs['log_files']} files, {logs['compressed']} compressed, all "
        f"passed gzip -t" if not logs["gzip_t_failed"] else
        f"Session logs: {logs['log_files']} files, {logs['gzip_t_failed']} refused by gzip -t")
    out(f"  start and end lines, one token each, {logs['sessions_with_log_expected']} sessions "
        f"that had to have a log: " + ("all complete" if not log_problems else
                                       json.dumps(log_problems)))
    out(f"Duration: {meta['duration_seconds']} s in all (warm-up, soak, rests, log check)")
    passed = (all(good for *_, good in checks) and not log_problems and driver["failed"] == 0
              and driver["unfinished"] == 0)
    out("Result: " + ("PASSED" if passed else "FAILED"))
    text = "\n".join(lines)
    print(text)
    with open(args.out, "w") as out_file:
        json.dump({"meta": meta, "driver": driver, "before": before, "after": after,
                   "logs": logs, "passed": passed, "summary": text}, out_file, indent=1)
    return 0 if passed else 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("measure")
    m.add_argument("--pid", type=int, required=True)
    m.add_argument("--console-in", required=True)
    m.add_argument("--console-out", required=True)
    m.add_argument("--debug", required=True)
    m.add_argument("--log-dir", required=True)
    m.add_argument("--out", required=True)
    m.add_argument("--trim", action="store_true")
    l = sub.add_parser("logs")
    l.add_argument("--log-dir", required=True)
    l.add_argument("--tokens", required=True)
    l.add_argument("--out", required=True)
    s = sub.add_parser("summary")
    for name in ("before", "after", "driver", "logs", "meta", "out"):
        s.add_argument("--" + name, required=True)
    args = parser.parse_args()
    return {"measure": measure, "logs": check_logs, "summary": summary}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
