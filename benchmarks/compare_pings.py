#!/usr/bin/env python3
"""Times the usage pings: one ping against a bare WinHTTP GET, and whole installer
runs with the statistics server answering, absent and silent.

Usage (inside `TARVIK_NETNS_STATS=1 tools/in-netns`, under tools/with-display):
  compare_pings.py WINE_RUN BENCH_PING_EXE EXIT_CODE_EXE INSTALLER_EXE SCRATCH_DIR

As in compare_transport.py, every figure compares two sides run one right after
the other, one process each, five pairs, and the ratio printed is the median of the
pairs' ratios: the machine is shared and has slow spells lasting several runs.
Every run is checked before its time counts: a ping that never arrived or an
installer that did not exit with 0 would make a fast run for the wrong reason.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from stats_control import control

ROUNDS = 5
CALLS = 20
PROGRESS_SECONDS = 15



def spread(ratios):
    """The median ratio with the lowest and highest pair's, as "1.23 (pairs 1.10 to 1.40)"."""
    return f"{statistics.median(ratios):.2f} (pairs {min(ratios):.2f} to {max(ratios):.2f})"


def fail(message):
    sys.exit(f"compare_pings: {message}")


def received():
    """The request lines the statistics server has seen since the last /clear."""
    return [line for line in control("/requests").decode("latin-1").split("\n") if line]


def set_mode(mode):
    control(f"/mode/{mode}")
    control("/clear")


# --- (a) one ping against a bare GET -----------------------------------------------


def bench_once(wine_run, exe, mode):
    control("/clear")
    command = [wine_run, exe, mode, str(CALLS)]
    result = subprocess.run(command, capture_output=True, text=True)
    fields = dict(re.findall(r"(\w+)=([0-9.]+)", result.stdout))
    if result.returncode != 0 or "median" not in fields:
        fail(f"{' '.join(command)} exited with {result.returncode}: "
             f"{result.stdout!r} {result.stderr!r}")
    seen = received()
    if len(seen) != CALLS or not all("/install?" in line for line in seen):
        fail(f"mode {mode}: the server saw {len(seen)} requests, not {CALLS} pings: {seen[:3]}")
    return float(fields["first"]), float(fields["median"])


def compare_calls(wine_run, exe):
    print(f"(a) {CALLS} calls per process, bare WinHTTP GET vs SendUsagePing, "
          f"{ROUNDS} pairs of processes", flush=True)
    set_mode("answer")
    bench_once(wine_run, exe, "bare")  # warm-up: the stack and the page cache
    bare_first, bare_median, ping_first, ping_median = [], [], [], []
    median_ratios, first_ratios = [], []
    for _ in range(ROUNDS):
        bf, bm = bench_once(wine_run, exe, "bare")
        pf, pm = bench_once(wine_run, exe, "ping")
        bare_first.append(bf)
        bare_median.append(bm)
        ping_first.append(pf)
        ping_median.append(pm)
        median_ratios.append(pm / bm)
        first_ratios.append(pf / bf)

    def ms(values):
        return statistics.median(values) * 1000

    print(f"  per call (median of calls 2-{CALLS}): bare {ms(bare_median):.1f} ms, "
          f"ping {ms(ping_median):.1f} ms; time ratio (ping/bare) {spread(median_ratios)}",
          flush=True)
    print(f"  first call: bare {ms(bare_first):.1f} ms, ping {ms(ping_first):.1f} ms "
          f"(the ping's includes the network set-up); time ratio (ping/bare) "
          f"{spread(first_ratios)}", flush=True)


# --- (b), (c) whole installer runs ------------------------------------------------


def windows_path(path):
    return "Z:" + path.replace("/", "\\") + "\\"


class Installer:
    def __init__(self, wine_run, exit_code_exe, installer_exe, scratch):
        self.wine_run = wine_run
        self.exit_code_exe = exit_code_exe
        self.installer_exe = installer_exe
        self.scratch = scratch
        self.count = 0

    def start(self):
        """Starts one run with a fresh, empty %TEMP%; returns (process, temp folder)."""
        self.count += 1
        temp = os.path.join(self.scratch, f"run-{self.count}")
        os.makedirs(temp)
        command = [self.wine_run, self.exit_code_exe, "--env", f"TMP={windows_path(temp)}",
                   "--env", f"TEMP={windows_path(temp)}", self.installer_exe]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        return process, temp

    @staticmethod
    def finish(process, temp, label):
        stdout, stderr = process.communicate()
        shutil.rmtree(temp, ignore_errors=True)
        code = re.search(r"exit code 0x([0-9a-fA-F]{8})", stdout)
        if process.returncode != 0 or code is None or int(code.group(1), 16) != 0:
            fail(f"{label} run: the installer did not exit with 0: {stdout!r} {stderr!r}")

    def run(self, label):
        """One whole run; returns its wall-clock seconds."""
        began = time.monotonic()
        process, temp = self.start()
        self.finish(process, temp, label)
        return time.monotonic() - began


def answered_run(installer):
    set_mode("answer")
    seconds = installer.run("answering")
    seen = received()
    if not any("TarvikUpdaterStart" in line for line in seen) or \
            not any("TarvikUpdaterEnd" in line for line in seen):
        fail(f"answering run: the start and end pings did not both arrive: {seen}")
    return seconds


def absent_run(installer):
    set_mode("closed")
    return installer.run("absent-server")


def compare_runs(installer):
    print(f"(b) whole installer runs, statistics server answering vs absent (connections "
          f"refused), {ROUNDS} pairs", flush=True)
    answered_run(installer)  # warm-up, and the check that pings arrive at all
    answering, absent, ratios = [], [], []
    for _ in range(ROUNDS):
        closed = absent_run(installer)
        answer = answered_run(installer)
        absent.append(closed)
        answering.append(answer)
        ratios.append(answer / closed)
    print(f"  absent {statistics.median(absent):.2f} s, answering "
          f"{statistics.median(answering):.2f} s; time ratio (answering/absent) {spread(ratios)}",
          flush=True)
    return statistics.median(answering)


def silent_hold(installer, answering_median):
    print("(c) one whole installer run with a statistics server that accepts every ping "
          "and never answers", flush=True)
    answer = answered_run(installer)
    print(f"  an answering run just before: {answer:.2f} s", flush=True)
    print("  the silent run may take several minutes: each ping waits up to 90 s for "
          "an answer, and the run's end waits for its pings", flush=True)
    set_mode("silent")
    began = time.monotonic()
    process, temp = installer.start()
    done = threading.Event()

    def report_progress():
        while not done.wait(PROGRESS_SECONDS):
            print(f"  ... still running after {time.monotonic() - began:.0f} s; pings held "
                  f"by the server so far: {len(received())}", flush=True)

    reporter = threading.Thread(target=report_progress, daemon=True)
    reporter.start()
    try:
        installer.finish(process, temp, "silent-server")
    finally:
        done.set()
        reporter.join()
    seconds = time.monotonic() - began
    seen = received()
    set_mode("answer")
    print(f"  silent server: {seconds:.1f} s against {answer:.2f} s answering "
          f"(median of (b): {answering_median:.2f} s); the end was held "
          f"{seconds - answer:.1f} s longer", flush=True)
    print(f"  ping requests the silent server saw: {len(seen)}", flush=True)
    for line in seen:
        app = re.search(r"qz_app=(\w+)", line)
        print(f"    {app.group(1) if app else line}", flush=True)


def main():
    if len(sys.argv) != 6:
        fail("usage: compare_pings.py WINE_RUN BENCH_PING_EXE EXIT_CODE_EXE INSTALLER_EXE "
             "SCRATCH_DIR")
    wine_run, bench_exe, exit_code_exe, installer_exe, scratch_parent = sys.argv[1:]
    compare_calls(wine_run, bench_exe)
    os.makedirs(scratch_parent, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="ping-bench-", dir=scratch_parent)
    try:
        installer = Installer(wine_run, exit_code_exe, installer_exe, scratch)
        answering_median = compare_runs(installer)
        silent_hold(installer, answering_median)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
