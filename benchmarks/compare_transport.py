#!/usr/bin/env python3
"""Runs bench_transport's modes in pairs and prints their ratios.

Each pair runs the bare WinHTTP loop and the code under measure one right after the
other, and the figure printed is the median of the pairs' ratios. The machine is
shared and has slow spells lasting several runs; comparing the fastest run of each
side taken at different moments once put one 64 MB download at 0.58 of the other
while paired runs of the same binaries stayed within a few percent.
"""
import re
import statistics
import subprocess
import sys

ROUNDS = 5


def run_once(wine_run, exe, mode, megabytes=None):
    command = [wine_run, exe, mode] + ([str(megabytes)] if megabytes is not None else [])
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    fields = dict(re.findall(r"(\w+)=([0-9.]+)", output))
    if "seconds" not in fields:
        sys.exit(f"compare_transport: no figures from {' '.join(command)}: {output!r}")
    return float(fields["seconds"]), int(fields.get("peak_kb", 0))


def paired(wine_run, exe, base_mode, measured_mode, megabytes=None):
    """Returns per side the median seconds and the highest peak, and the median ratio
    of measured to base time."""
    base_runs, measured_runs, ratios = [], [], []
    for _ in range(ROUNDS):
        base = run_once(wine_run, exe, base_mode, megabytes)
        measured = run_once(wine_run, exe, measured_mode, megabytes)
        base_runs.append(base)
        measured_runs.append(measured)
        ratios.append(measured[0] / base[0])

    def summary(runs):
        return statistics.median(s for s, _ in runs), max(p for _, p in runs)

    return summary(base_runs), summary(measured_runs), statistics.median(ratios)


def main():
    wine_run, exe = sys.argv[1], sys.argv[2]
    run_once(wine_run, exe, "bare", 1)  # warm-up: loads the stack and the page cache once
    for megabytes in (16, 64):
        (tb, pb), (tr, pr), ratio = paired(wine_run, exe, "bare", "request", megabytes)
        print(f"download {megabytes} MB: bare {tb:.3f} s, peak {pb} KB; "
              f"SimpleRequest {tr:.3f} s, peak {pr} KB; "
              f"throughput ratio (request/bare) {1 / ratio:.2f}", flush=True)
    (ts, _), (td, _), ratio = paired(wine_run, exe, "bare-small", "driver")
    print(f"20 small GETs: bare {ts:.3f} s; driver with three configurations {td:.3f} s; "
          f"time ratio (driver/bare) {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
