#!/usr/bin/env python3
"""Turns the benchmark rows (one JSON object a line) into the side-by-side table and
one JSON document.

    report.py MACHINE.json RESULTS.jsonl OUT.json
"""
import json
import sys

TARGETS = ["gateway", "gateway-nolog", "openssh", "dropbear"]
HEADINGS = {"gateway": "gateway", "gateway-nolog": "gateway --no-log", "openssh": "OpenSSH+socat",
            "dropbear": "Dropbear+socat"}
BASELINES = ["openssh", "dropbear"]
RATIO_HEADINGS = {"openssh": "gw/OpenSSH", "dropbear": "gw/Dropbear"}


def load(path):
    rows = {}
    with open(path) as lines:
        for line in lines:
            line = line.strip()
            if line:
                row = json.loads(line)
                rows[(row["target"], row["figure"])] = row["result"]
    return rows


def pick(result, path):
    """A value inside a result by a dotted path; None when absent or skipped."""
    value = result
    for part in path.split("."):
        if not isinstance(value, dict) or part not in value:
            return None
        value = value[part]
    return value


# Each line of the table: label, figure, path in its result, format, target check.
# A check is (kind, bound): "min"/"max" of the gateway's own value, "ratio_min" of
# gateway / OpenSSH baseline, "within" of the gateway minus another path of the same
# result, "times_max" of the gateway over a factor times another path of the same
# result, "nolog_ratio_min" of the gateway over the gateway without logs, "nolog_full_min"
# of the gateway without logs at full scale.
LINES = [
    ("(a) sessions/s, connect to first host byte", "setup_rate", "sessions_per_second", "{:.0f}",
     ("min", 1300)),
    ("    with logs / without logs", "setup_rate", "sessions_per_second", "{:.0f}",
     ("nolog_ratio_min", 0.9)),
    ("    setup latency p50 (ms)", "setup_rate", "setup_latency.p50_ms", "{:.1f}", None),
    ("    sessions failed", "setup_rate", "sessions_failed", "{:.0f}", None),
    ("    sessions/s from 8 addresses without names", "setup_rate_unresolved",
     "sessions_per_second", "{:.0f}", None),
    ("    ... their setup latency p99 (ms)", "setup_rate_unresolved", "setup_latency.p99_ms",
     "{:.1f}", None),
    ("(b) 1,000 idle held 30 s: opened", "hold_1000", "opened", "{:.0f}", None),
    ("    ... still answering an echo", "hold_1000", "answered_echo", "{:.0f}", None),
    ("(b) 10,000 idle held 30 s: opened", "hold_10000", "opened", "{:.0f}", None),
    ("    ... still answering an echo", "hold_10000", "answered_echo", "{:.0f}",
     ("nolog_full_min", 10000)),
    ("(c) PSS per idle session at 1,000 (KiB)", "hold_1000", "pss_per_session_kib", "{:.0f}",
     ("max", 39)),
    ("    PSS per idle session at 10,000 (KiB)", "hold_10000", "pss_per_session_kib", "{:.0f}",
     None),
    ("(d) CPU of 1,000 idle over 30 s (% of one CPU)", "hold_1000", "cpu_percent_of_one_cpu",
     "{:.2f}", ("max", 1.0)),
    ("(e) throughput, 1 session (MB/s)", "throughput_1", "mb_per_second", "{:.1f}",
     ("ratio_min", 3.0)),
    ("(e) throughput, 10 sessions (MB/s)", "throughput_10", "mb_per_second", "{:.1f}",
     ("ratio_min", 5.2)),
    ("(h) user to host, a paste in one session (MB/s)", "paste", "mb_per_second", "{:.1f}",
     ("ratio_min", 2.0)),
    ("(f) echo alone p50 (ms)", "rtt_alone", "served.p50_ms", "{:.3f}",
     ("within", ("direct.p50_ms", 0.3))),
    ("    echo alone p99 (ms)", "rtt_alone", "served.p99_ms", "{:.3f}", None),
    ("    echo alone max (ms)", "rtt_alone", "served.max_ms", "{:.3f}", None),
    ("    direct TELNET alone p50 (ms)", "rtt_alone", "direct.p50_ms", "{:.3f}", None),
    ("(f) echo under load p50 (ms)", "rtt_load", "served.p50_ms", "{:.3f}", None),
    ("    echo under load p99 (ms)", "rtt_load", "served.p99_ms", "{:.3f}", ("max", 2.0)),
    ("    echo under load max (ms)", "rtt_load", "served.max_ms", "{:.3f}",
     ("times_max", ("served.p99_ms", 3))),
    ("    direct TELNET under load p50 (ms)", "rtt_load", "direct.p50_ms", "{:.3f}", None),
    ("    direct TELNET under load p99 (ms)", "rtt_load", "direct.p99_ms", "{:.3f}", None),
    ("    bulk load while measuring (MB/s)", "rtt_load", "bulk_mb_per_second", "{:.1f}",
     ("min", 305)),
    ("(g) watched session, no monitor (MB/s)", "monitor", "mb_per_second_no_monitor", "{:.1f}",
     None),
    ("(g) watched session, stalled monitor (MB/s)", "monitor", "mb_per_second_stalled_monitor",
     "{:.1f}", None),
    ("    stalled / no monitor", "monitor", "ratio", "{:.2f}", ("min", 0.9)),
]


def cell(rows, target, figure, path, fmt):
    result = rows.get((target, figure))
    if result is None:
        return "-", None
    if "skipped" in result:
        return "skipped", None
    if "error" in result:
        return "error", None
    value = pick(result, path)
    if value is None:
        return "-", None
    return fmt.format(value), value


def verdict(check, rows, figure, values, quick):
    if check is None:
        return ""
    kind, bound = check
    gateway = values["gateway"]
    if kind == "nolog_full_min":
        # The hold without logs; with logs the open-file limit bounds it (README).
        if quick:
            return "n/a (quick)"
        gateway, kind = values["gateway-nolog"], "min"
    if gateway is None:
        return ""
    if kind == "min":
        return "met" if gateway >= bound else "MISSED"
    if kind == "max":
        return "met" if gateway <= bound else "MISSED"
    if kind == "ratio_min":
        baseline = values["openssh"]
        if not baseline:
            return ""
        return "met" if gateway / baseline >= bound else "MISSED"
    if kind == "nolog_ratio_min":
        nolog = values["gateway-nolog"]
        if not nolog:
            return ""
        return "met" if gateway / nolog >= bound else "MISSED"
    other_path, margin = bound
    other = pick(rows.get(("gateway", figure), {}), other_path)
    if other is None:
        return ""
    if kind == "within":
        return "met" if gateway - other <= margin else "MISSED"
    if kind == "times_max":
        return "met" if gateway <= other * margin else "MISSED"
    return ""


def target_text(check):
    if check is None:
        return ""
    kind, bound = check
    if kind == "within":
        return "<= floor+{}".format(bound[1])
    if kind == "times_max":
        return "<= {}x p99".format(bound[1])
    return {"min": ">= {}", "nolog_full_min": "no-log >= {}", "max": "<= {}", "ratio_min": ">= {}x OpenSSH",
            "nolog_ratio_min": ">= {}"}[kind].format(bound)


def ratio_text(numerator, denominator):
    if isinstance(numerator, (int, float)) and isinstance(denominator, (int, float)) and denominator:
        return "{:.2f}".format(numerator / denominator)
    return ""


def main():
    machine_path, rows_path, out_path = sys.argv[1:4]
    with open(machine_path) as f:
        machine = json.load(f)
    rows = load(rows_path)
    quick = bool(machine.get("quick"))
    if quick:
        # At the quick scale one hold stands for both hold figures.
        for target in TARGETS:
            if (target, "hold_1000") in rows:
                rows[(target, "hold_10000")] = rows[(target, "hold_1000")]
    header = (["figure"] + [HEADINGS[t] for t in TARGETS] +
              [RATIO_HEADINGS[b] for b in BASELINES] + ["target", ""])
    table = []
    summary = []
    for label, figure, path, fmt, check in LINES:
        texts = []
        values = {}
        for target in TARGETS:
            text, value = cell(rows, target, figure, path, fmt)
            texts.append(text)
            values[target] = value
        ratios = [ratio_text(values["gateway"], values[b]) for b in BASELINES]
        if check is not None and check[0] == "nolog_ratio_min":
            # A line of its own: the gateway's figure over its figure without logs.
            texts = [ratio_text(values["gateway"], values["gateway-nolog"])] + [""] * (
                len(TARGETS) - 1)
            ratios = [""] * len(BASELINES)
        met = verdict(check, rows, figure, values, quick)
        table.append([label] + texts + ratios + [target_text(check), met])
        summary.append({"figure": label.strip(), "values": values,
                        "ratios": dict(zip(BASELINES, ratios)),
                        "target": target_text(check), "verdict": met})
    widths = [max(len(str(r[i])) for r in [header] + table) for i in range(len(header))]
    print("Machine: {} CPUs, {}; servers on CPUs {}, TELNET host on {}, driver on {}{}".format(
        machine["cpus"], machine["cpu_model"], machine["server_cpus"],
        machine["telnet_host_cpus"], machine["driver_cpus"],
        "; " + machine["cpu_note"] if machine.get("cpu_note") else ""))
    print("Scale: {}".format("quick" if machine.get("quick") else "full"))
    line = "+" + "+".join("-" * (w + 2) for w in widths) + "+"
    print(line)
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print(line.replace("-", "="))
    for row in table:
        print("| " + " | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                                for i, (c, w) in enumerate(zip(row, widths))) + " |")
    print(line)
    for (target, figure), result in sorted(rows.items()):
        for key in ("note", "skipped", "error"):
            if result.get(key):
                print("{} {}: {}".format(HEADINGS.get(target, target), figure, result[key]))
    document = {"machine": machine, "summary": summary,
                "results": [{"target": t, "figure": f, "result": r}
                            for (t, f), r in rows.items()]}
    with open(out_path, "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
