#!/usr/bin/env python3
"""Making an installer: the pack against makensis, on the same payload.

    compare_packing.py BUILD [--rounds N]

BUILD is the build folder (its bin/TarvikStub.exe and demo-payload/). Each round packs
the demo payload into the stub with tools/make-installer and makes a stored NSIS
installer of it with makensis (benchmarks/stored_installer.nsi), in alternating order,
each as the command a distributor runs, in a process of its own. Printed: the median
of each, the median of the rounds' ratios (pack / makensis) with their spread, and the
peak resident memory of each command (its children included) against the payload's
size (measured in three more rounds, each command started by GNU time). Targets: the
pack at most as long as makensis (ratio at most 1.00) and its peak memory at most twice
the payload.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
TOP = os.path.dirname(HERE)


def fail(message):
    print("compare_packing: " + message, file=sys.stderr)
    sys.exit(1)


def timed(command):
    """Seconds of one command, which must succeed."""
    started = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    _, status, _ = os.wait4(pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        fail("failed: " + " ".join(command))
    return seconds


def peak_memory(gnu_time, command, scratch):
    """Peak resident bytes of one command, which must succeed. The kernel's figure for a
    process is the larger of its own peak and that of the process it was started from
    as that was when it started the command: measured from here, this script's own 10 MB
    and more would count. So GNU time, a few hundred kilobytes, starts it."""
    report = os.path.join(scratch, "peak")
    with open(os.devnull, "wb") as devnull:
        done = subprocess.run([gnu_time, "-f", "%M", "-o", report] + command, stdout=devnull)
    if done.returncode != 0:
        fail("failed: " + " ".join(command))
    with open(report) as f:
        return int(f.read().split()[-1]) * 1024


def payload_bytes(folder):
    return sum(os.path.getsize(os.path.join(root, name))
               for root, _, names in os.walk(folder) for name in names)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--python", metavar="PYTHON3",
                        help="the Python that runs the tool, found as python3 through its "
                        "first line (default: the system's %s, else the one running this)"
                        % SYSTEM_PYTHON)
    args = parser.parse_args(argv)
    python = os.path.abspath(args.python or (
        SYSTEM_PYTHON if os.access(SYSTEM_PYTHON, os.X_OK) else sys.executable))
    args.build = os.path.abspath(args.build)
    stub = os.path.join(args.build, "bin", "TarvikStub.exe")
    payload = os.path.join(args.build, "demo-payload")
    if not os.path.isfile(stub) or not os.path.isdir(payload):
        fail("%s lacks bin/TarvikStub.exe or demo-payload/: run tools/build first" % args.build)
    makensis = shutil.which("makensis")
    if makensis is None:
        fail("makensis is missing: install Debian's nsis package (tools/setup-machine does)")
    gnu_time = "/usr/bin/time"
    if not os.access(gnu_time, os.X_OK):
        fail("GNU time (/usr/bin/time) is missing: install Debian's time package "
             "(tools/setup-machine does)")
    size = payload_bytes(payload)
    scratch = tempfile.mkdtemp(prefix="compare-packing-")
    try:
        # The tool runs as a distributor runs it, through its own first line, which
        # finds python3 on the PATH: the chosen one is put first, so that a version
        # manager's python3 shim (a fifth of a second a start on this machine) is not
        # what is measured.
        os.mkdir(os.path.join(scratch, "python"))
        os.symlink(python, os.path.join(scratch, "python", "python3"))
        os.environ["PATH"] = os.path.join(scratch, "python") + os.pathsep + os.environ["PATH"]
        python_version = subprocess.run(
            ["python3", "-c", "import sys; print(sys.version.split()[0])"],
            stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        pack = [os.path.join(TOP, "tools", "make-installer"), "--payload",
                payload, "--out", os.path.join(scratch, "packed.exe"), "--stub", stub]
        nsis = [makensis, "-V1", "-NOCONFIG", "-DPAYLOAD=" + payload,
                "-DOUTFILE=" + os.path.join(scratch, "nsis.exe"),
                os.path.join(HERE, "stored_installer.nsi")]
        # One of each first: the file cache then holds the payload for both.
        timed(pack)
        timed(nsis)
        pack_times, nsis_times, ratios, pack_peaks, nsis_peaks = [], [], [], [], []
        for round_number in range(args.rounds):
            order = [("pack", pack), ("nsis", nsis)]
            if round_number % 2:
                order.reverse()
            seen = {}
            for name, command in order:
                os.unlink(command_output(command))
                seen[name] = timed(command)
            pack_times.append(seen["pack"])
            nsis_times.append(seen["nsis"])
            ratios.append(seen["pack"] / seen["nsis"])
        # Memory in rounds of its own: starting through GNU time costs time.
        for _ in range(3):
            for command, peaks in ((pack, pack_peaks), (nsis, nsis_peaks)):
                os.unlink(command_output(command))
                peaks.append(peak_memory(gnu_time, command, scratch))
        packed_size = os.path.getsize(os.path.join(scratch, "packed.exe"))
        nsis_size = os.path.getsize(os.path.join(scratch, "nsis.exe"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("Making an installer of the demo payload (%d files, %s bytes), %d interleaved rounds:"
          % (sum(len(n) for _, _, n in os.walk(payload)), format(size, ","), args.rounds))
    print("  make-installer runs on Python %s (%s)" % (python_version, python))
    print("  pack (make-installer)   median %.3f s, peak memory %.1f MB (%.2f x the payload), "
          "image %s bytes" % (statistics.median(pack_times), max(pack_peaks) / 1e6,
                              max(pack_peaks) / size, format(packed_size, ",")))
    print("  makensis (stored)       median %.3f s, peak memory %.1f MB (%.2f x the payload), "
          "image %s bytes" % (statistics.median(nsis_times), max(nsis_peaks) / 1e6,
                              max(nsis_peaks) / size, format(nsis_size, ",")))
    print("  pack / makensis         median ratio %.2f (rounds %.2f to %.2f); target at most 1.00"
          % (statistics.median(ratios), min(ratios), max(ratios)))
    print("  pack's peak memory      %.2f x the payload; target at most 2"
          % (max(pack_peaks) / size))
    return 0


def command_output(command):
    for word in command:
        if word.startswith("-DOUTFILE="):
            return word[len("-DOUTFILE="):]
    return command[command.index("--out") + 1]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
