#!/usr/bin/env python3
"""Prints one benchmark row from several rounds of the same measurement.

The tunnel and ssh -R take turns (tarvello, ssh, tarvello, ssh, ...): this
machine's speed drifts over minutes, and a pair measured back to back sees
the same drift. Each row shows the median of the rounds, and the last column
every round's own ratio, so that a median near 1.00 is not read as a lead.

  rounds.py wrk  "direct C RPS P50 P99" "tarvello C RPS P50 P99" "ssh C RPS P50 P99" ...
  rounds.py bulk "direct DIR BYTES_PER_S -" "tarvello DIR BYTES_PER_S CPU_S_PER_GB|-" ...
  rounds.py header wrk|bulk|download    the titles above such rows
"""
import re
import statistics
import sys


def ms(text):
    m = re.match(r"([0-9.]+)(us|ms|s)$", text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)] if m else float("nan")


def shown(value_ms):
    return f"{value_ms * 1000:.2f}us" if value_ms < 1 else f"{value_ms:.2f}ms"


def runs_by_path(lines):
    paths = {}
    for line in lines:
        fields = line.split()
        paths.setdefault(fields[0], []).append(fields[1:])
    return paths


def table(lines, columns):
    """One line per path: the leading columns from `columns`, then every round's ratio."""
    paths = runs_by_path(lines)
    value = {p: [float(r[1]) for r in runs] for p, runs in paths.items()}
    direct = value["direct"][0]
    rounds = [a / b if b else float("nan") for a, b in zip(value["tarvello"], value["ssh"])]
    vs_ssh = {"direct": "-", "tarvello": f"{statistics.median(rounds):.2f}", "ssh": "1.00"}
    for path, label in (("direct", "direct"), ("tarvello", "tarvello"), ("ssh", "ssh -R")):
        median = statistics.median(value[path])
        detail = " ".join(f"{r:.2f}" for r in rounds) if path == "tarvello" else ""
        print(f"{columns(label, paths[path], median, median / direct, vs_ssh[path])}  {detail}")


def wrk_line(path, conns, rps, p50, p99, vs_direct, vs_ssh):
    return f"{path:<9} {conns:>6} {rps:>12} {p50:>10} {p99:>10} {vs_direct:>14} {vs_ssh:>14}"


def bulk_line(path, what, speed, vs_direct, vs_ssh, cpu):
    return f"{path:<9} {what:<5} {speed:>12} {vs_direct:>14} {vs_ssh:>14} {cpu:>16}"


HEADERS = {
    "wrk": wrk_line("path", "conns", "req/s", "p50", "p99", "req/s vs dir", "vs ssh -R"),
    "bulk": bulk_line("path", "dir", "MB/s", "vs direct", "vs ssh -R", "CPU s per GB"),
    "download": bulk_line("download", "size", "MB/s", "vs direct", "vs ssh -R", ""),
}


def wrk(label, runs, median, vs_direct, vs_ssh):
    p50 = shown(statistics.median(ms(r[2]) for r in runs))
    p99 = shown(statistics.median(ms(r[3]) for r in runs))
    return wrk_line(label, runs[0][0], f"{median:.0f}", p50, p99, f"{vs_direct:.2f}", vs_ssh)


def bulk(label, runs, median, vs_direct, vs_ssh):
    cpus = [r[2] for r in runs]
    cpu = "-" if "-" in cpus else f"{statistics.median(float(c) for c in cpus):.2f}"
    return bulk_line(label, runs[0][0], f"{median / 1e6:.0f}", f"{vs_direct:.2f}", vs_ssh, cpu)


if __name__ == "__main__":
    if sys.argv[1] == "header":
        print(f"{HEADERS[sys.argv[2]]}  each round")
    else:
        table(sys.argv[2:], {"wrk": wrk, "bulk": bulk}[sys.argv[1]])
