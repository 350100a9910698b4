#!/usr/bin/env python3
"""The installer's compressed payload against NSIS's compressors and its own stored
form, on a payload that compresses like the real one: file size, whole runs under
Wine, peak memory, and the pack against makensis.

Usage (inside `TARVIK_NETNS_STATS=1 tools/in-netns`, under tools/with-display, as
tools/run-benchmark runs it):
  compare_compression.py BUILD_DIR [--rounds N] [--python PYTHON3]

The payload is benchmarks/make_realistic_payload.py's (the demo payload's shape, its
files' bytes made to compress as the real ones do), made in
BUILD_DIR/benchmarks/realistic-payload. Five images carry it, made in
BUILD_DIR/benchmarks/compression:
  compressed   tools/make-installer --compress: one LZMA stream, decoded while unpacking;
  NSIS LZMA    makensis, `SetCompressor /SOLID lzma` (benchmarks/compressed_installer.nsi);
  NSIS zlib    makensis, `SetCompressor zlib`, file by file (the same script);
  stored       tools/make-installer without --compress;
  NSIS stored  makensis, benchmarks/stored_installer.nsi.
Ours are packed into the build's stub with the statistics host the namespace
resolves, so their pings reach its server. The NSIS scripts all do the same job.
Printed for each: its size, against NSIS LZMA's (target for compressed: at most
1.00), and the compressed data as its maker reports it, which parts the compressors'
work from the programs around it.

Packing, natively and before any Wine process runs: `make-installer --compress`
against makensis with LZMA solid, interleaved rounds, each started as a distributor
starts it and measured as benchmarks/compare_packing.py measures (the tool through
its first line with the chosen Python first on the PATH; peak memory in three more
rounds through GNU time). Printed: the median of the rounds' ratios with the lowest
and highest (target at most 1.00) and each side's peak memory.

Whole runs, in one warm Wine session with compare_installers.py's machinery and checks
(exit 0, a work folder holding exactly the payload's files and bytes, both programs
started in it with the installer's command lines, for ours the start and end pings;
the first run of each through exit_code.exe): compressed, NSIS LZMA, stored and NSIS
stored, N interleaved rounds, the order turning from round to round. Printed: medians;
the medians of the rounds' ratios, with the lowest and highest round's, of compressed
/ NSIS LZMA (target at most 1.0) and compressed / stored; what decoding costs a run,
ours (compressed - stored) and NSIS's (NSIS LZMA - NSIS stored), in seconds per
round; each variant's peak resident memory as compare_installers.py measures it. Only
ratios measured side by side mean anything: the programs run under processor
emulation. A process started from this script starts with this script's peak memory
as its own, so the payload (whose xz figure takes a large compressor) is made in a
process of its own, and the runs' figures are checked to lie above this script's.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import compare_installers as runs
import compare_packing as packing
import make_realistic_payload

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
MAKE_INSTALLER = os.path.join(TOP, "tools", "make-installer")
NSI = os.path.join(HERE, "compressed_installer.nsi")
STORED_NSI = os.path.join(HERE, "stored_installer.nsi")
DEFAULT_STATS_HOST = "stats.quenza.test"


def fail(message):
    sys.exit(f"compare_compression: {message}")


def progress(message):
    print(message, flush=True)


def spread(values, digits=2):
    return "%.*f (rounds %.*f to %.*f)" % (digits, statistics.median(values), digits,
                                            min(values), digits, max(values))


def stats_host(build):
    """The host tools/in-netns points at its statistics server."""
    host = os.environ.get("TARVIK_STATS_HOST")
    if host:
        return host
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("TARVIK_STATS_HOST:STRING="):
                    return line.split("=", 1)[1].strip() or DEFAULT_STATS_HOST
    except OSError:
        pass
    return DEFAULT_STATS_HOST


def check_compress_option():
    shown = subprocess.run([MAKE_INSTALLER, "--help"], capture_output=True, text=True).stdout
    if "--compress" not in shown:
        fail("tools/make-installer has no --compress yet")


def pack_command(payload, out, stub, host, compress):
    return [MAKE_INSTALLER, "--payload", payload, "--out", out, "--stub", stub,
            "--stats-host", host] + (["--compress"] if compress else [])


def nsis_command(makensis, payload, out, compressor, solid, verbosity=1):
    script = STORED_NSI if compressor is None else NSI
    defines = [] if compressor is None else ["-DCOMPRESSOR=" + compressor]
    return [makensis, "-V%d" % verbosity, "-NOCONFIG", "-DPAYLOAD=" + payload,
            "-DOUTFILE=" + out] + defines + (["-DSOLID"] if solid else []) + [script]


def pack_stream(report):
    found = re.search(r"compressed:\s+([\d,]+) bytes", report)
    return int(found.group(1).replace(",", "")) if found else None


def nsis_stream(report):
    """makensis's compressed data: the solid block, or the script and the files
    compressed each on its own."""
    solid = re.search(r"Compressed data:\s+(\d+) /", report)
    if solid:
        return int(solid.group(1))
    parts = re.findall(r"Install (?:code|data):\s+(\d+) /", report)
    return sum(int(part) for part in parts) if len(parts) == 2 else None


def make(command, label, stream_size=None):
    """Makes one image; returns the size of its compressed data as its maker reports
    it (None for a stored one)."""
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"making the {label} image failed:\n{done.stdout}{done.stderr}")
    if stream_size is None:
        return None
    size = stream_size(done.stdout)
    if size is None:
        fail(f"the {label} image's maker did not say its compressed size:\n{done.stdout}")
    return size


def measure_packing(pack, nsis, rounds, python):
    """Paired rounds of the two commands, each writing its image afresh, then three
    rounds of peak memory; returns (pack seconds, makensis seconds, ratios, pack peaks,
    makensis peaks, Python version)."""
    gnu_time = "/usr/bin/time"
    if not os.access(gnu_time, os.X_OK):
        fail("GNU time (/usr/bin/time) is missing: install Debian's time package "
             "(tools/setup-machine does)")
    scratch = tempfile.mkdtemp(prefix="compare-compression-python-")
    saved_path = os.environ["PATH"]
    try:
        os.symlink(python, os.path.join(scratch, "python3"))
        os.environ["PATH"] = scratch + os.pathsep + saved_path
        version = subprocess.run(["python3", "-c", "import sys; print(sys.version.split()[0])"],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        # One of each first: the file cache then holds the payload for both.
        packing.timed(pack)
        packing.timed(nsis)
        pack_times, nsis_times, ratios = [], [], []
        for round_index in range(rounds):
            order = [("pack", pack), ("nsis", nsis)]
            if round_index % 2:
                order.reverse()
            seen = {}
            for name, command in order:
                os.unlink(packing.command_output(command))
                seen[name] = packing.timed(command)
            pack_times.append(seen["pack"])
            nsis_times.append(seen["nsis"])
            ratios.append(seen["pack"] / seen["nsis"])
            progress(f"  round {round_index + 1}: pack {seen['pack']:.2f} s, makensis "
                     f"{seen['nsis']:.2f} s")
        pack_peaks, nsis_peaks = [], []
        for _ in range(3):
            for command, peaks in ((pack, pack_peaks), (nsis, nsis_peaks)):
                os.unlink(packing.command_output(command))
                peaks.append(packing.peak_memory(gnu_time, command, scratch))
    finally:
        os.environ["PATH"] = saved_path
        shutil.rmtree(scratch, ignore_errors=True)
    return pack_times, nsis_times, ratios, pack_peaks, nsis_peaks, version


def make_payload(build, payload):
    """Makes the payload in a process of its own: the compressor's tables for the xz
    figure take some hundred megabytes, and a process started from this one starts
    with this one's peak memory as its own (its runs' figures would be this script's)."""
    done = subprocess.run([sys.executable, make_realistic_payload.__file__, "--build", build,
                           "--out", payload], capture_output=True, text=True)
    made = re.search(r"code from (\d+) of .*\nxz -9 leaves ([\d,]+) bytes, ([\d.]+) %",
                     done.stdout)
    if done.returncode != 0 or made is None:
        fail(f"making the payload failed:\n{done.stdout}{done.stderr}")
    return made


def own_peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--python", metavar="PYTHON3",
                        help="the Python that runs make-installer, found as python3 through "
                        "its first line (default: the system's %s, else the one running this)"
                        % packing.SYSTEM_PYTHON)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    python = args.python or (packing.SYSTEM_PYTHON if os.access(packing.SYSTEM_PYTHON, os.X_OK)
                             else sys.executable)
    build = os.path.abspath(args.build_dir)
    stub = os.path.join(build, "bin", "TarvikStub.exe")
    exit_code_exe = os.path.join(build, "bin", "exit_code.exe")
    for path in (stub, exit_code_exe, os.path.join(build, "bin", "fake_program.exe")):
        if not os.path.exists(path):
            fail(f"{path} is missing; build first (tools/build)")
    makensis = shutil.which("makensis")
    if makensis is None:
        fail("makensis is missing: install Debian's nsis package (tools/setup-machine does)")
    check_compress_option()

    folder = os.path.join(build, "benchmarks")
    payload = os.path.join(folder, "realistic-payload")
    made = make_payload(build, payload)
    payload_files, payload_folders = runs.read_tree(payload)
    payload_bytes = sum(len(content) for content in payload_files.values())
    xz_bytes = int(made.group(2).replace(",", ""))
    progress(f"Compression comparison: payload {payload}: {len(payload_files)} files, "
             f"{payload_bytes:,} bytes (code from {made.group(1)} of the build's programs); "
             f"xz -9 leaves {xz_bytes:,} bytes, {made.group(3)} % (the real payload: about "
             f"{make_realistic_payload.REAL_PAYLOAD_XZ_PERCENT} %)")

    host = stats_host(build)
    made_here = os.path.join(folder, "compression")
    os.makedirs(made_here, exist_ok=True)
    images = {label: os.path.join(made_here, name) for label, name in (
        ("compressed", "compressed.exe"), ("NSIS LZMA", "nsis_lzma.exe"),
        ("NSIS zlib", "nsis_zlib.exe"), ("stored", "stored.exe"),
        ("NSIS stored", "nsis_stored.exe"))}
    commands = {
        "compressed": pack_command(payload, images["compressed"], stub, host, True),
        "NSIS LZMA": nsis_command(makensis, payload, images["NSIS LZMA"], "lzma", True),
        "NSIS zlib": nsis_command(makensis, payload, images["NSIS zlib"], "zlib", False),
        "stored": pack_command(payload, images["stored"], stub, host, False),
        "NSIS stored": nsis_command(makensis, payload, images["NSIS stored"], None, False),
    }
    # What each maker says of its compressed data (makensis at a verbosity that says it).
    streams = {
        "compressed": make(commands["compressed"], "compressed", pack_stream),
        "NSIS LZMA": make(nsis_command(makensis, payload, images["NSIS LZMA"], "lzma", True, 4),
                          "NSIS LZMA", nsis_stream),
        "NSIS zlib": make(nsis_command(makensis, payload, images["NSIS zlib"], "zlib", False, 4),
                          "NSIS zlib", nsis_stream),
    }
    for label in ("stored", "NSIS stored"):
        make(commands[label], label)
    sizes = {label: os.path.getsize(path) for label, path in images.items()}
    version = subprocess.run([makensis, "-VERSION"], capture_output=True, text=True).stdout
    progress(f"  images made (makensis {version.strip()}; ours with the statistics host {host})")

    progress(f"Packing natively: make-installer --compress against makensis LZMA solid, "
             f"{args.rounds} interleaved rounds")
    pack_times, nsis_times, pack_ratios, pack_peaks, nsis_peaks, python_version = \
        measure_packing(commands["compressed"], commands["NSIS LZMA"], args.rounds, python)

    variants = [runs.Variant("compressed", images["compressed"], ["-hidden"], pings=True),
                runs.Variant("NSIS LZMA", images["NSIS LZMA"], [], pings=False),
                runs.Variant("stored", images["stored"], ["-hidden"], pings=True),
                runs.Variant("NSIS stored", images["NSIS stored"], [], pings=False)]
    session = runs.WineSession()
    scratch = tempfile.mkdtemp(prefix="compression-bench-", dir=build)
    try:
        progress(f"Whole runs under Wine: warm session: {session.start()}")
        temp_windows, temp_unix = runs.windows_temp()
        runner = runs.Runner(scratch, temp_unix, temp_windows, payload_files, payload_folders,
                             exit_code_exe)
        progress("Checking each variant once (also the warm-up): exit code, files, "
                 "command lines, pings")
        for variant in variants:
            seconds, _, _, _, _ = runner.run(variant, full_exit_code=True)
            pings = "start and end ping" if variant.pings else "no pings"
            progress(f"  {variant.label}: exit code 0, {len(payload_files)} files identical to "
                     f"the payload, both programs started with their command lines in the "
                     f"work folder, {pings} ({seconds:.2f} s)")
        progress(f"Timing {args.rounds} interleaved rounds")
        against_nsis, against_stored, stored_against_nsis = [], [], []
        decoding, nsis_decoding = [], []
        for round_index in range(args.rounds):
            turn = round_index % len(variants)
            times = {}
            for variant in variants[turn:] + variants[:turn]:
                seconds, peak, _, _, _ = runner.run(variant)
                variant.seconds.append(seconds)
                variant.peaks_kb.append(peak)
                times[variant.label] = seconds
            against_nsis.append(times["compressed"] / times["NSIS LZMA"])
            against_stored.append(times["compressed"] / times["stored"])
            stored_against_nsis.append(times["stored"] / times["NSIS LZMA"])
            decoding.append(times["compressed"] - times["stored"])
            nsis_decoding.append(times["NSIS LZMA"] - times["NSIS stored"])
            progress(f"  round {round_index + 1}: " + ", ".join(
                f"{v.label} {times[v.label]:.2f} s" for v in variants))
        warm = session.still_warm()
        own_kb = own_peak_kb()
        lowest = min(min(v.peaks_kb) for v in variants)
        if lowest <= own_kb * runs.PEAK_TOLERANCE:
            fail(f"a run's peak memory ({lowest:,} KB) is within reach of this script's own "
                 f"peak ({own_kb:,} KB), which a process started from it inherits")
    finally:
        session.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    compressed, nsis_lzma, stored, nsis_stored = variants

    def memory_cost(more, less):
        """MB of peak memory one variant takes over another, medians."""
        return (statistics.median(more.peaks_kb) - statistics.median(less.peaks_kb)) / 1024

    progress("")
    progress(f"Sizes ({payload_bytes:,} bytes of payload; xz -9 leaves {xz_bytes:,} of it):")
    progress(f"  {'image':<11} {'bytes':>11}  {'of the payload':>14}  {'/ NSIS LZMA':>11}  "
             f"{'compressed data':>15}  {'the rest':>9}")
    for label in images:
        stream = streams.get(label)
        share = 100.0 * sizes[label] / payload_bytes
        progress(f"  {label:<11} {sizes[label]:11,}  {share:12.1f} %"
                 f"  {sizes[label] / sizes['NSIS LZMA']:11.3f}  " +
                 (f"{stream:15,}  {sizes[label] - stream:9,}" if stream else f"{'-':>15}"))
    progress("  (compressed data: as the maker reports it, make-installer the LZMA stream, "
             "makensis its data block; the rest is the program and the headers)")
    size_ratio = sizes["compressed"] / sizes["NSIS LZMA"]
    progress(f"  compressed / NSIS LZMA: {size_ratio:.3f}; target at most 1.00: "
             f"{'met' if size_ratio <= 1.0 else 'NOT met'}")
    progress("")
    progress(f"Packing ({args.rounds} rounds; make-installer on Python {python_version}, "
             f"{python}):")
    progress(f"  make-installer --compress  median {statistics.median(pack_times):.2f} s, "
             f"peak memory {max(pack_peaks) / 1e6:.1f} MB")
    progress(f"  makensis LZMA solid        median {statistics.median(nsis_times):.2f} s, "
             f"peak memory {max(nsis_peaks) / 1e6:.1f} MB")
    pack_ratio = statistics.median(pack_ratios)
    progress(f"  pack / makensis            {spread(pack_ratios, 3)}; target at most 1.00: "
             f"{'met' if pack_ratio <= 1.0 else 'NOT met'}")
    progress("")
    progress(f"Whole runs under Wine, {args.rounds} rounds (medians; ratios are medians of "
             f"the rounds' ratios, lowest to highest round):")
    progress(f"  {'variant':<11} {'median s':>9} {'peak RSS KB':>12} {'highest KB':>11}")
    for variant in variants:
        progress(f"  {variant.label:<11} {statistics.median(variant.seconds):9.2f} "
                 f"{statistics.median(variant.peaks_kb):12,.0f} {max(variant.peaks_kb):11,}")
    run_ratio = statistics.median(against_nsis)
    progress(f"  compressed / NSIS LZMA     {spread(against_nsis, 3)}; target at most 1.00: "
             f"{'met' if run_ratio <= 1.0 else 'NOT met'}")
    progress(f"  compressed / stored        {spread(against_stored)}: decoding costs "
             f"{spread(decoding)} s a run and {memory_cost(compressed, stored):.1f} MB of "
             f"peak memory")
    progress(f"  stored / NSIS LZMA         {spread(stored_against_nsis)}")
    progress(f"  NSIS's own decoding (NSIS LZMA - NSIS stored) costs {spread(nsis_decoding)} s a "
             f"run and {memory_cost(nsis_lzma, nsis_stored):.1f} MB of peak memory")
    progress(f"  (this script's own peak memory, which every run's figure includes as a floor: "
             f"{own_kb:,} KB)")
    progress(f"  session stayed warm (same wineserver and desktop throughout): "
             f"{'yes' if warm else 'NO'}")
    for label, names in sorted(runner.left_behind.items()):
        progress(f"  {label} left in %TEMP% besides its work folder: {sorted(names)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
