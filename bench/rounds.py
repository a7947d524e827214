#!/usr/bin/env python3
"""Prints one benchmark row from several rounds of the same measurement.

The tunnel and ssh -R take turns (tarvello, ssh, tarvello, ssh, ...): this
machine's speed drifts over minutes, and a pair measured back to back sees
the same drift. Each row shows the median of the rounds, and the last column
every round's own ratio, so that a median near 1.00 is not read as a lead.

  rounds.py wrk  "direct C RPS P50 P99" "tarvello C RPS P50 P99" "ssh C RPS P50 P99" ...
  rounds.py bulk "direct DIR BYTES_PER_S -" "tarvello DIR BYTES_PER_S CPU_S_PER_GB|-" ...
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


def wrk(label, runs, median, vs_direct, vs_ssh):
    p50 = shown(statistics.median(ms(r[2]) for r in runs))
    p99 = shown(statistics.median(ms(r[3]) for r in runs))
    return f"{label:<9} {runs[0][0]:>6} {median:>12.0f} {p50:>10} {p99:>10} {vs_direct:>14.2f} {vs_ssh:>14}"


def bulk(label, runs, median, vs_direct, vs_ssh):
    cpus = [r[2] for r in runs]
    cpu = "-" if "-" in cpus else f"{statistics.median(float(c) for c in cpus):.2f}"
    return f"{label:<9} {runs[0][0]:<5} {median / 1e6:>12.0f} {vs_direct:>14.2f} {vs_ssh:>14} {cpu:>16}"


if __name__ == "__main__":
    table(sys.argv[2:], {"wrk": wrk, "bulk": bulk}[sys.argv[1]])
