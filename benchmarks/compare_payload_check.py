#!/usr/bin/env python3
"""What checking a stored payload costs a whole run: the installer as packed (its
settings carry the records' CRC-32, which it sums as it writes them) against the same
image with settings of the format before the check (nothing is summed), interleaved.

Usage (inside `TARVIK_NETNS_STATS=1 tools/in-netns`, under tools/with-display, as
tools/run-benchmark runs it):
  compare_payload_check.py BUILD_DIR [--rounds N]

Both carry the demo payload, stored (BUILD_DIR/bin/TarvikBootstrap.exe); the other is
made here from it by rewriting only its settings resource. Runs go as in
compare_installers.py: one warm Wine session, every run checked (exit status 0, the
work folder equal to the payload, both programs started, both pings), N interleaved
rounds with the order turning; printed are each side's median, the median of the
rounds' paired differences with the lowest and highest, and the ratio.
"""
import argparse
import os
import shutil
import statistics
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import pe_resources  # noqa: E402
from compare_installers import (Runner, Variant, WineSession, fail, progress,  # noqa: E402
                                read_tree, spread, windows_temp)


def unchecked_copy(image, out):
    """image with its settings rewritten as format 1: the same host and version,
    without the payload's CRC-32 and count."""
    with open(image, "rb") as f:
        data = f.read()
    tree = pe_resources.read_resources(pe_resources.PeImage(data))
    settings = tree.types[pe_resources.RT_RCDATA][1000][0].content()
    magic, fmt, host_length, version_length = struct.unpack_from("<4sIHH", settings)
    if magic != b"tSET" or fmt != 2:
        fail(f"{image}: its settings are not of format 2")
    old = struct.pack("<4sIHH", magic, 1, host_length, version_length) + settings[20:]
    tree.set(pe_resources.RT_RCDATA, 1000, 0, pe_resources.Resource(old))
    with open(out, "wb") as f:
        f.write(pe_resources.rewritten(data, tree))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    build = os.path.abspath(args.build_dir)
    payload = os.path.join(build, "demo-payload")
    exit_code_exe = os.path.join(build, "bin", "exit_code.exe")
    checked_exe = os.path.join(build, "bin", "TarvikBootstrap.exe")
    for path in (payload, exit_code_exe, checked_exe):
        if not os.path.exists(path):
            fail(f"{path} is missing; build first (tools/build)")
    scratch = tempfile.mkdtemp(prefix="payload-check-bench-", dir=build)
    unchecked_exe = os.path.join(scratch, "TarvikBootstrap-unchecked.exe")
    unchecked_copy(checked_exe, unchecked_exe)
    variants = [Variant("checked", checked_exe, ["-hidden"], pings=True),
                Variant("unchecked", unchecked_exe, ["-hidden"], pings=True)]

    payload_files, payload_folders = read_tree(payload)
    payload_bytes = sum(len(content) for content in payload_files.values())
    progress(f"Payload check: the stored installer, {len(payload_files)} files, "
             f"{payload_bytes:,} bytes, with and without its records' CRC-32")
    session = WineSession()
    try:
        progress(f"  warm Wine session: {session.start()}")
        temp_windows, temp_unix = windows_temp()
        runner = Runner(scratch, temp_unix, temp_windows, payload_files, payload_folders,
                        exit_code_exe)
        for variant in variants:
            seconds, _, _, _, _ = runner.run(variant, full_exit_code=True)
            progress(f"  {variant.label}: checked once, exit code 0, files identical "
                     f"({seconds:.2f} s)")
        differences, ratios = [], []
        for round_index in range(args.rounds):
            turn = round_index % len(variants)
            times = {}
            for variant in variants[turn:] + variants[:turn]:
                seconds, peak, _, _, _ = runner.run(variant)
                variant.seconds.append(seconds)
                variant.peaks_kb.append(peak)
                times[variant.label] = seconds
            differences.append(times["checked"] - times["unchecked"])
            ratios.append(times["checked"] / times["unchecked"])
            progress(f"  round {round_index + 1}: checked {times['checked']:.3f} s, "
                     f"unchecked {times['unchecked']:.3f} s")
        progress("")
        progress(f"Whole runs, {args.rounds} interleaved rounds (medians):")
        for variant in variants:
            progress(f"  {variant.label:<10} {statistics.median(variant.seconds):7.3f} s, "
                     f"peak RSS {statistics.median(variant.peaks_kb):,.0f} KB")
        progress(f"  checked - unchecked, paired: {statistics.median(differences) * 1000:+.0f} ms "
                 f"(rounds {min(differences) * 1000:+.0f} to {max(differences) * 1000:+.0f}); "
                 f"checked / unchecked {spread(ratios)}")
        progress(f"  session stayed warm: {'yes' if session.still_warm() else 'NO'}")
    finally:
        session.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
