#!/usr/bin/env python3
"""Times whole installer runs against a stored NSIS installer of the same payload and
job, and against the floor, a minimal extract-and-run program.

Usage (inside `TARVIK_NETNS_STATS=1 tools/in-netns`, under tools/with-display, as
tools/run-benchmark runs it):
  compare_installers.py BUILD_DIR [--rounds N]

The four variants carry the build's demo payload (BUILD_DIR/demo-payload):
  installer  BUILD_DIR/bin/TarvikBootstrap.exe, run with "-hidden";
  NSIS       made here by makensis from benchmarks/stored_installer.nsi, payload stored;
  minimal    BUILD_DIR/bin/minimal_installer.exe (benchmarks/minimal_installer.cpp);
  min+anchor BUILD_DIR/bin/minimal_anchor_installer.exe: the floor with the
             installer's manifest and anchor window, the two pieces the installer
             must have that the floor lacks; against the floor, it shows their cost.
Each unpacks the payload into a fresh %TEMP%\\tvn..., runs the setup program
("-install -hidden") and the updater ('-trampoline -t "<work>" -hidden') in it, waits for
each, and exits with 0. The programs are the test program that logs its name, working
folder and arguments (TARVIK_FAKE_LOG) and exits at once.

Everything runs in one warm Wine session: a persistent wineserver (`wineserver -p`)
and a desktop kept up by a Notepad window for the whole comparison, so that no run
pays for starting Wine's services or the desktop. Every run is checked before its
time counts: exit status 0, a work folder whose files and bytes equal the payload's
and nothing else, both programs started in it with the installer's command lines,
and, for the installer, its start and end pings at the statistics server. The first
run of each variant is also the warm-up and goes through exit_code.exe, for the full
32-bit exit code.

Then N interleaved rounds (each round runs every variant once, the order turning from
round to round). As in compare_transport.py, the machine has slow spells lasting
several runs, so each ratio printed is the median of the rounds' ratios, with the
lowest and highest round's, and the times are each side's medians.

Peak memory is the high-water mark of resident memory of the variant's own Wine
process: the larger of the kernel's ru_maxrss, which wait4 reports when the script
reaps the process it started, and VmHWM sampled from /proc every 20 ms while it runs
(they agree within a fraction of a percent). Wine starts the programs a run launches
as processes of their own, not children of it, so they do not count. Under user-mode
emulation the figure includes the emulator's translated code.

Last, one more run of each variant with Wine's relay trace on a few calls
(WINEDEBUG=+timestamp,+pid,+relay with RelayInclude) splits the installer's time into
phases (start-up, anchor window, work folder, extraction, each program, the end) and
each variant's into start-up, unpacking, the programs and exit; the same trace shows
when each DLL was initialised. Nothing in the product changes for it. Wine's
timestamps are its tick count: the milliseconds of a monotonic clock of the system,
the one not slewed by time adjustments here, which this script times runs with too,
so the trace lines up with the moments the script started and reaped the process.
Which clock it is gets checked: the test program's log file was last written (its
modification time, on the wall clock) between the updater's start and its
ExitProcess in the trace. The trace itself costs some time; the traced run's whole
time is printed beside the median.
"""
import argparse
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

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(TOP, "tools", "wine-run")
NSI = os.path.join(TOP, "benchmarks", "stored_installer.nsi")

SETUP = ("TarvikUpdaterSetup.exe", "-install -hidden")
UPDATER = ("TarvikUpdater.exe", '-trampoline -t "<work>" -hidden')
WORK_NAME = re.compile(r"tvn[0-9a-f]+")
DESKTOP_WAIT_SECONDS = 120
# How far a file time may lie outside the traced window it was written in (the
# kernel stamps files from a coarse clock).
FILE_TIME_SLACK = 0.02
PEAK_TOLERANCE = 1.05

# The calls the phase breakdown traces.
RELAY_INCLUDE = ";".join([
    "kernel32.SetDllDirectoryW", "user32.CreateWindowExW", "kernel32.GetTempPathW",
    "shell32.SHCreateDirectoryExW", "kernel32.EnumResourceNamesW", "shell32.ShellExecuteExW",
    "kernel32.CreateProcessW", "kernel32.WaitForSingleObjectEx", "user32.DestroyWindow",
    "kernel32.ExitProcess", "winhttp.WinHttpSendRequest", "winhttp.WinHttpReceiveResponse"])
DEBUG_KEY = "HKCU\\Software\\Wine\\Debug"



def fail(message):
    sys.exit(f"compare_installers: {message}")


def progress(message):
    print(message, flush=True)


def now():
    """The clock runs are timed with, and the one Wine's tick count counts (checked in
    the phase breakdown)."""
    return time.clock_gettime(time.CLOCK_MONOTONIC_RAW)


def spread(ratios):
    return f"{statistics.median(ratios):.2f} (rounds {min(ratios):.2f} to {max(ratios):.2f})"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# --- the statistics server -----------------------------------------------------------


def received_pings():
    lines = control("/requests").decode("latin-1").split("\n")
    return [re.search(r"qz_app=(\w+)", line).group(1) if "qz_app=" in line else line
            for line in lines if line]


# --- the payload and the variants ----------------------------------------------------


def read_tree(root):
    """Maps every file under root, by its path relative to root with "/", to its bytes;
    also returns the relative folders."""
    files, folders = {}, set()
    for folder, _, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative != ".":
            folders.add(relative.replace(os.sep, "/"))
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                fail(f"{path}: not a plain file")
            with open(path, "rb") as f:
                files[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return files, folders


class Variant:
    def __init__(self, label, exe, arguments, pings=None):
        self.label = label
        self.exe = exe
        self.arguments = arguments
        # Whether its runs send the start and end pings (the installer's do).
        self.pings = label == "installer" if pings is None else pings
        self.seconds = []
        self.peaks_kb = []


def make_nsis(payload, out):
    makensis = shutil.which("makensis")
    if makensis is None:
        fail("makensis is missing: install Debian's nsis package (tools/setup-machine does)")
    version = subprocess.run([makensis, "-VERSION"], capture_output=True, text=True).stdout.strip()
    os.makedirs(os.path.dirname(out), exist_ok=True)
    built = subprocess.run([makensis, "-V2", "-NOCONFIG", f"-DPAYLOAD={payload}",
                            f"-DOUTFILE={out}", NSI], capture_output=True, text=True)
    if built.returncode != 0 or not os.path.isfile(out):
        fail(f"makensis failed:\n{built.stdout}{built.stderr}")
    return version


# --- the warm Wine session -----------------------------------------------------------


def processes():
    """Maps the pid of every process in sight to its command line."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    found[int(entry)] = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                pass
    return found


def find_process(pattern):
    return sorted(pid for pid, line in processes().items() if re.search(pattern, line))


class WineSession:
    """A persistent wineserver and a desktop that a Notepad window keeps up."""

    def __init__(self):
        self.holder = None
        self.server = []
        self.desktop = []

    def start(self):
        if not os.environ.get("WINEPREFIX"):
            fail("WINEPREFIX is not set; run under tools/in-netns (it makes a private prefix)")
        subprocess.run(["wineserver", "-p"], check=True)
        self.holder = subprocess.Popen([WINE_RUN, "notepad.exe"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + DESKTOP_WAIT_SECONDS
        while time.monotonic() < deadline:
            self.desktop = find_process(r"explorer\.exe /desktop")
            if self.desktop and find_process(r"system32\\notepad\.exe"):
                break
            if self.holder.poll() is not None:
                fail("the Notepad window that keeps the desktop up could not be started")
            time.sleep(0.2)
        else:
            fail(f"Wine's desktop did not come up within {DESKTOP_WAIT_SECONDS} s")
        self.server = find_process(r"wineserver")
        return f"wineserver {self.server}, desktop {self.desktop}"

    def still_warm(self):
        return (self.server and find_process(r"wineserver") == self.server and
                find_process(r"explorer\.exe /desktop") == self.desktop)

    def stop(self):
        # The Notepad window and the server go with the namespace (tools/in-netns).
        if self.holder is not None and self.holder.poll() is None:
            self.holder.terminate()
            self.holder.wait()


# --- one run -------------------------------------------------------------------------


class PeakPoller(threading.Thread):
    """Samples VmHWM of a process until it ends, as a check on wait4's figure."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_kb = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.02):
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_kb = max(self.peak_kb, int(line.split()[1]))
            except OSError:
                return


class Runner:
    def __init__(self, scratch, temp_unix, temp_windows, payload_files, payload_folders,
                 exit_code_exe):
        self.scratch = scratch
        self.temp_unix = temp_unix
        self.temp_windows = temp_windows
        self.payload_files = payload_files
        self.payload_folders = payload_folders
        self.exit_code_exe = exit_code_exe
        self.count = 0
        self.left_behind = {}

    def run(self, variant, full_exit_code=False, debug=None, trace_file=None):
        """One checked run; returns (seconds, peak KB, its start and end by now(), the
        test program's log)."""
        self.count += 1
        log = os.path.join(self.scratch, f"starts-{self.count}.log")
        env = dict(os.environ, TARVIK_FAKE_LOG=windows_path(log))
        if debug:
            env["WINEDEBUG"] = debug
        command = [WINE_RUN] + ([self.exit_code_exe] if full_exit_code else []) + \
            [variant.exe] + variant.arguments
        before = set(os.listdir(self.temp_unix))
        control("/clear")
        stdout = subprocess.PIPE if full_exit_code else subprocess.DEVNULL
        stderr = trace_file if trace_file is not None else subprocess.DEVNULL
        began = now()
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=stderr)
        poller = PeakPoller(process.pid)
        poller.start()
        _, status, usage = os.wait4(process.pid, 0)
        ended = now()
        poller.done.set()
        poller.join()
        process.returncode = os.waitstatus_to_exitcode(status)
        output = process.stdout.read().decode("utf-8", "replace") if full_exit_code else None
        self.check(variant, process.returncode, output, log, before)
        # The two readings differ by a fraction of a percent (the kernel keeps its
        # resident-memory counters per thread and gathers them now and then); far
        # apart, they would not be of the same process.
        if poller.peak_kb > usage.ru_maxrss * PEAK_TOLERANCE:
            fail(f"{variant.label}: sampled VmHWM {poller.peak_kb} KB far above wait4's "
                 f"{usage.ru_maxrss} KB; the process measured is not the variant's")
        return ended - began, max(usage.ru_maxrss, poller.peak_kb), began, ended, log

    def check(self, variant, status, output, log, before):
        label = variant.label
        if status != 0:
            fail(f"{label}: exit status {status}")
        if output is not None:
            code = re.search(r"exit code 0x([0-9a-fA-F]{8})", output)
            if code is None or int(code.group(1), 16) != 0:
                fail(f"{label}: did not exit with 0: {output!r}")

        new = sorted(set(os.listdir(self.temp_unix)) - before)
        work = [name for name in new if WORK_NAME.fullmatch(name) and
                os.path.isdir(os.path.join(self.temp_unix, name))]
        if len(work) != 1:
            fail(f"{label}: expected one new work folder in %TEMP%, found {new}")
        work_unix = os.path.join(self.temp_unix, work[0])
        work_windows = self.temp_windows.rstrip("\\") + "\\" + work[0]
        for other in new:
            if other != work[0]:
                self.left_behind.setdefault(label, set()).add(other)
                path = os.path.join(self.temp_unix, other)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)

        files, folders = read_tree(work_unix)
        if set(files) != set(self.payload_files):
            missing = sorted(set(self.payload_files) - set(files))
            extra = sorted(set(files) - set(self.payload_files))
            fail(f"{label}: the work folder's files differ from the payload's: missing "
                 f"{missing[:5]}, extra {extra[:5]}")
        differing = [path for path in files if files[path] != self.payload_files[path]]
        if differing:
            fail(f"{label}: bytes differ from the payload's in {differing[:5]}")
        if folders != self.payload_folders:
            fail(f"{label}: folders differ: extra {sorted(folders - self.payload_folders)}")

        try:
            with open(log, encoding="utf-8") as f:
                lines = [line.split("\t") for line in f.read().split("\n") if line]
        except OSError:
            lines = []
        starts = [(fields[0], fields[1].lower() == work_windows.lower(),
                   fields[2].replace(work_windows, "<work>"))
                  for fields in lines if len(fields) == 3]
        expected = [(SETUP[0], True, SETUP[1]), (UPDATER[0], True, UPDATER[1])]
        if starts != expected or len(lines) != 2:
            fail(f"{label}: programs started (name, in the work folder, arguments): {starts} "
                 f"from {lines}, expected {expected} with the work folder {work_windows}")

        pings = received_pings()
        if variant.pings:
            if "TarvikUpdaterStart" not in pings or "TarvikUpdaterEnd" not in pings:
                fail(f"{label}: the start and end pings did not both arrive: {pings}")
        elif pings:
            fail(f"{label}: the statistics server got requests: {pings}")
        shutil.rmtree(work_unix)


# --- the phase breakdown -------------------------------------------------------------

TRACE_LINE = re.compile(r"^(\d+\.\d+):([0-9a-f]{4}):([0-9a-f]{4}):(.*)$")
CALL = re.compile(r"^Call (\w+)\.(\w+)\((.*)\) ret=([0-9a-f]+)$")
RETURN = re.compile(r"^Ret  (\w+)\.(\w+)\(\) retval=([0-9a-f]+) ret=([0-9a-f]+)$")
ATTACH = re.compile(r'^(Call|Ret)\s+PE DLL \(proc=\w+,module=\w+ L"([^"]+)",reason=PROCESS_ATTACH')


class Interval:
    def __init__(self, pid, tid, function, arguments, began, depth=0):
        self.pid, self.tid, self.function, self.arguments = pid, tid, function, arguments
        self.began = began
        self.ended = None
        self.depth = depth  # for DLL attaches: how many enclose it


def parse_trace(path):
    """Returns the traced calls as Intervals (in call order; a DLL's initialisation as
    the function "attach NAME"), each process's first line, thread starts and
    ExitProcess call, in seconds of Wine's tick clock."""
    calls, stacks, attaching = [], {}, {}
    first_line, thread_starts, exits = {}, {}, {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            match = TRACE_LINE.match(raw.rstrip("\n"))
            if not match:
                continue
            stamp, pid, tid, text = float(match.group(1)), match.group(2), match.group(3), \
                match.group(4)
            first_line.setdefault(pid, stamp)
            if text.startswith("Starting thread proc"):
                thread_starts.setdefault(pid, []).append((tid, stamp))
                continue
            attach = ATTACH.match(text)
            if attach:
                stack = attaching.setdefault((pid, tid), [])
                if attach.group(1) == "Call":
                    interval = Interval(pid, tid, "attach " + attach.group(2), "", stamp,
                                        len(stack))
                    calls.append(interval)
                    stack.append(interval)
                elif stack:
                    stack.pop().ended = stamp
                continue
            call = CALL.match(text)
            if call:
                interval = Interval(pid, tid, call.group(2), call.group(3), stamp)
                calls.append(interval)
                stacks.setdefault((pid, tid), []).append(interval)
                if call.group(2) == "ExitProcess":
                    exits.setdefault(pid, stamp)
                continue
            returned = RETURN.match(text)
            if returned:
                stack = stacks.get((pid, tid), [])
                while stack:
                    interval = stack.pop()
                    if interval.function == returned.group(2):
                        interval.ended = stamp
                        break
    return calls, first_line, thread_starts, exits


def clock_shift(child_window, log):
    """Seconds to add to a time by now() to get Wine's tick clock, and the clock's
    name; None when the log's time fits neither candidate."""
    raw = now()
    to_wall = time.time() - raw
    to_monotonic = time.monotonic() - raw
    written = os.stat(log).st_mtime_ns / 1e9 - to_wall  # by now()
    entry, exit_call = child_window
    for name, shift in (("CLOCK_MONOTONIC_RAW", 0.0), ("CLOCK_MONOTONIC", to_monotonic)):
        if entry - FILE_TIME_SLACK <= written + shift <= exit_call + FILE_TIME_SLACK:
            return shift, name
    return None


def breakdown(trace, began, ended, log):
    calls, first_line, thread_starts, exits = parse_trace(trace)
    if not first_line:
        return ["  (no trace lines: the relay trace did not work here)"]
    main_pid = min(first_line, key=first_line.get)
    main_tid = thread_starts.get(main_pid, [(None, None)])[0][0]
    main = [c for c in calls if c.pid == main_pid and c.tid == main_tid]

    def nth(function, index=0, after=None):
        found = [c for c in main if c.function == function and
                 (after is None or c.began >= after)]
        return found[index] if len(found) > index else None

    def child_after(moment):
        """The first process other than the installer's whose trace starts after moment."""
        later = [pid for pid in first_line if pid != main_pid and moment is not None and
                 first_line[pid] >= moment]
        return min(later, key=first_line.get) if later else None

    def entry_of(pid):
        return thread_starts.get(pid, [(None, None)])[0][1]

    launches = [nth("ShellExecuteExW", index) for index in range(2)]
    children = [child_after(launch.began) if launch else None for launch in launches]
    notes = []
    clock = None
    updater = children[1]
    if updater is not None and entry_of(updater) is not None and updater in exits:
        clock = clock_shift((entry_of(updater), exits[updater]), log)
    if clock is None:
        origin = first_line[main_pid]
        end = None
        notes.append("  (the test program's log time fits neither monotonic clock, so the trace "
                     "cannot be lined up with the run: times count from the installer's first "
                     "trace line)")
    else:
        origin = began + clock[0]
        end = ended + clock[0]
        notes.append(f"  (Wine's tick count is {clock[1]} here: the test program's log was "
                     f"written within the updater's traced run)")

    rows = [f"  {'at (s)':>7}  {'takes':>7}  phase"]

    def row(label, start, finish):
        if start is None or finish is None:
            rows.append(f"  {'':>7}  {'n/a':>7}  {label}")
        else:
            rows.append(f"  {start - origin:7.3f}  {finish - start:7.3f}  {label}")

    def call_row(label, interval):
        row(label, interval.began if interval else None, interval.ended if interval else None)

    def attached_during(start, finish, label, limit=None):
        """The DLLs initialised on the main thread within [start, finish], outermost
        first, each with the ones its initialisation started inside it."""
        inside = [c for c in main if c.function.startswith("attach ") and c.ended and
                  finish is not None and start <= c.began and c.ended <= finish]
        outer = [c for c in inside if c.depth == min(i.depth for i in inside)]
        if limit is not None:
            outer = sorted(outer, key=lambda c: c.began - c.ended)[:limit]
        parts = []
        for dll in outer:
            nested = [c for c in inside if c.depth > dll.depth and
                      dll.began <= c.began and c.ended <= dll.ended]
            part = f"{dll.function[7:]} {dll.ended - dll.began:.3f} s"
            if nested:
                part += " (" + ", ".join(f"{c.function[7:]} {c.ended - c.began:.3f} s"
                                         for c in nested) + " within)"
            parts.append(part)
        return f"  {'':>7}  {'':>7}    {label}: " + (", ".join(parts) if parts else "no DLL")

    entry = entry_of(main_pid)
    main_start = nth("SetDllDirectoryW")
    anchor = nth("CreateWindowExW")
    temp = nth("GetTempPathW")
    folder = nth("SHCreateDirectoryExW")
    extraction = nth("EnumResourceNamesW")
    if end is not None:
        row("start-up: the Wine process starts (emulator, loader) until its first trace line",
            origin, first_line[main_pid])
    row("start-up: Wine loads and initialises the DLLs, up to the image's entry point",
        first_line[main_pid], entry)
    if entry is not None:
        rows.append(attached_during(first_line[main_pid], entry, "the longest to initialise",
                                    limit=4))
    row("start-up: run-time library, up to the entry routine (SetDllDirectoryW)",
        entry, main_start.began if main_start else None)
    call_row("anchor window: CreateWindowExW", anchor)
    if anchor is not None:
        rows.append(attached_during(anchor.began, anchor.ended, "of which initialising"))
    row("foreground, version gate, switches, start-ping thread, module path",
        anchor.ended if anchor else None, temp.began if temp else None)
    row("work folder: GetTempPathW to SHCreateDirectoryExW's return",
        temp.began if temp else None, folder.ended if folder else None)
    call_row("extraction: EnumResourceNamesW (71 records)", extraction)
    if extraction is not None and extraction.ended is not None:
        folders = [c for c in main if c.function == "SHCreateDirectoryExW" and
                   extraction.began <= c.began and c.ended and c.ended <= extraction.ended]
        rows.append(f"  {'':>7}  {'':>7}    of which {len(folders)} calls of SHCreateDirectoryExW "
                    f"{sum(c.ended - c.began for c in folders):.3f} s")
    previous_end = extraction.ended if extraction else None
    for index, name in enumerate(("setup program", "updater (trampoline)")):
        launch = launches[index]
        wait = nth("WaitForSingleObjectEx", 0, after=launch.began) if launch else None
        row(f"{name}: {'the tag, ' if index == 0 else ''}its arguments", previous_end,
            launch.began if launch else None)
        call_row(f"{name}: ShellExecuteExW", launch)
        created = [c for c in main if c.function == "CreateProcessW" and launch and
                   launch.began <= c.began and c.ended and launch.ended and
                   c.ended <= launch.ended]
        if created:
            rows.append(f"  {'':>7}  {'':>7}    of which CreateProcessW "
                        f"{created[0].ended - created[0].began:.3f} s; the rest is "
                        f"ShellExecuteExW's own work")
        call_row(f"{name}: the wait for it (the child's start-up, run and exit)", wait)
        child = children[index]
        if child is not None and entry_of(child) is not None and child in exits:
            rows.append(f"  {'':>7}  {'':>7}    of which the child's start-up to its entry "
                        f"point {entry_of(child) - first_line[child]:.3f} s, its own run to "
                        f"ExitProcess {exits[child] - entry_of(child):.3f} s")
        previous_end = wait.ended if wait else None
    destroy = nth("DestroyWindow", 0, after=previous_end)
    row("end: error-info, waiting for the start-ping thread, the end ping",
        previous_end, destroy.began if destroy else None)
    call_row("end: DestroyWindow (the anchor window)", destroy)
    row("end: return, static destruction (report-id store, WinHTTP unloaded)",
        destroy.ended if destroy else None, exits.get(main_pid))
    if end is not None:
        row("end: ExitProcess until the process is gone", exits.get(main_pid), end)
        rows.append(f"  {'':>7}  {end - origin:7.3f}  the whole traced run")

    def ping(on_main_thread, label):
        ours = [c for c in calls if c.pid == main_pid and (c.tid == main_tid) == on_main_thread]
        sends = [c for c in ours if c.function == "WinHttpSendRequest"]
        answers = [c for c in ours if c.function == "WinHttpReceiveResponse" and c.ended]
        if sends and answers:
            rows.append(f"  {label}: sent at {sends[-1].began - origin:.3f} s, answered at "
                        f"{answers[-1].ended - origin:.3f} s")

    ping(False, "start ping (on its own thread, beside the run)")
    ping(True, "end ping")
    return rows + notes, clock[0] if clock else None


def outline(trace, began, ended, shift):
    """A traced run's start-up, its work up to the setup program's CreateProcessW, the
    rest of its run, and its exit, in seconds."""
    calls, first_line, thread_starts, exits = parse_trace(trace)
    if not first_line:
        return None
    pid = min(first_line, key=first_line.get)
    entry = thread_starts.get(pid, [(None, None)])[0][1]
    exit_call = exits.get(pid)
    created = [c.began for c in calls if c.pid == pid and c.function == "CreateProcessW"]
    if entry is None or exit_call is None or not created:
        return None
    return (entry - (began + shift), created[0] - entry, exit_call - created[0],
            ended + shift - exit_call)


def phase_runs(runner, variants, scratch):
    """Traces one run of each variant; returns the installer's traced time, its phases,
    and every variant's start-up, own run and exit."""
    set_relay = [WINE_RUN, "reg", "add", DEBUG_KEY, "/v", "RelayInclude", "/t", "REG_SZ", "/d",
                 RELAY_INCLUDE, "/f"]
    subprocess.run(set_relay, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    traced = []
    try:
        for variant in variants:
            trace = os.path.join(scratch, f"relay-trace-{variant.label}.txt")
            with open(trace, "wb") as trace_file:
                seconds, _, began, ended, log = runner.run(
                    variant, debug="+timestamp,+pid,+relay", trace_file=trace_file)
            traced.append((variant, trace, seconds, began, ended, log))
    finally:
        subprocess.run([WINE_RUN, "reg", "delete", DEBUG_KEY, "/v", "RelayInclude", "/f"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, trace, seconds, began, ended, log = traced[0]
    rows, shift = breakdown(trace, began, ended, log)
    summary = [f"  {'variant':<10} {'start-up':>9} {'unpacking':>9} {'programs':>9} "
               f"{'exit':>9}  (seconds)"]
    for variant, trace, _, began, ended, _ in traced:
        parts = outline(trace, began, ended, shift) if shift is not None else None
        summary.append(f"  {variant.label:<10} " + (" ".join(f"{part:9.3f}" for part in parts)
                                                     if parts else "n/a"))
    return seconds, rows, summary


# --- main ----------------------------------------------------------------------------


def windows_temp():
    """%TEMP% as Wine gives it to a program started from outside, and its Unix path."""
    shown = subprocess.run([WINE_RUN, "cmd", "/c", "echo", "%TEMP%"], capture_output=True,
                           text=True).stdout.strip()
    match = re.fullmatch(r"([A-Za-z]):\\(.*)", shown)
    if not match:
        fail(f"cannot read %TEMP% from Wine: {shown!r}")
    drive = os.path.realpath(os.path.join(os.environ["WINEPREFIX"], "dosdevices",
                                          match.group(1).lower() + ":"))
    unix = os.path.join(drive, *[part for part in match.group(2).split("\\") if part])
    if not os.path.isdir(unix):
        fail(f"%TEMP% is {shown}, but {unix} is not a folder")
    return shown, unix


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    build = os.path.abspath(args.build_dir)
    payload = os.path.join(build, "demo-payload")
    exit_code_exe = os.path.join(build, "bin", "exit_code.exe")
    nsis_exe = os.path.join(build, "benchmarks", "stored_installer.exe")
    variants = [Variant("installer", os.path.join(build, "bin", "TarvikBootstrap.exe"),
                        ["-hidden"]),
                Variant("NSIS", nsis_exe, []),
                Variant("minimal", os.path.join(build, "bin", "minimal_installer.exe"), []),
                Variant("min+anchor", os.path.join(build, "bin", "minimal_anchor_installer.exe"),
                        [])]
    for path in (payload, exit_code_exe, variants[0].exe, variants[2].exe, variants[3].exe):
        if not os.path.exists(path):
            fail(f"{path} is missing; build first (tools/build)")

    payload_files, payload_folders = read_tree(payload)
    payload_bytes = sum(len(content) for content in payload_files.values())
    progress(f"Installer comparison: payload {payload}: {len(payload_files)} files, "
             f"{payload_bytes:,} bytes")
    version = make_nsis(payload, nsis_exe)
    progress(f"  NSIS installer made by makensis {version} (stored, no checksum, "
             f"duplicates kept): {nsis_exe}")
    sizes = {v.label: os.path.getsize(v.exe) for v in variants}

    session = WineSession()
    scratch = tempfile.mkdtemp(prefix="installer-bench-", dir=build)
    try:
        progress(f"  warm Wine session: {session.start()}")
        temp_windows, temp_unix = windows_temp()
        runner = Runner(scratch, temp_unix, temp_windows, payload_files, payload_folders,
                        exit_code_exe)

        progress("Checking each variant once (also the warm-up): exit code, files, "
                 "command lines, pings")
        for variant in variants:
            seconds, _, _, _, _ = runner.run(variant, full_exit_code=True)
            pings = "start and end ping" if variant.label == "installer" else "no pings"
            progress(f"  {variant.label}: exit code 0, {len(payload_files)} files identical to "
                     f"the payload, {SETUP[0]} {SETUP[1]!r} then {UPDATER[0]} {UPDATER[1]!r} "
                     f"in the work folder, {pings} ({seconds:.2f} s)")

        progress(f"Timing {args.rounds} interleaved rounds")
        installer_ratios, minimal_ratios, anchor_ratios = [], [], []
        anchor_costs, installer_excess = [], []
        for round_index in range(args.rounds):
            turn = round_index % len(variants)
            times = {}
            for variant in variants[turn:] + variants[:turn]:
                seconds, peak, _, _, _ = runner.run(variant)
                variant.seconds.append(seconds)
                variant.peaks_kb.append(peak)
                times[variant.label] = seconds
            installer_ratios.append(times["installer"] / times["NSIS"])
            minimal_ratios.append(times["minimal"] / times["NSIS"])
            anchor_ratios.append(times["min+anchor"] / times["NSIS"])
            anchor_costs.append(times["min+anchor"] - times["minimal"])
            installer_excess.append(times["installer"] - times["NSIS"])
            progress(f"  round {round_index + 1}: " + ", ".join(
                f"{v.label} {times[v.label]:.2f} s" for v in variants))
        warm = session.still_warm()

        progress("Phase breakdown: one more run of each variant with a relay trace")
        traced_seconds, rows, summary = phase_runs(runner, variants, scratch)

        nsis = variants[1]
        progress("")
        progress(f"Whole runs, {args.rounds} rounds (medians; ratios are medians of the rounds' "
                 f"ratios, lowest to highest round); sizes less the payload's "
                 f"{payload_bytes:,} bytes:")
        progress(f"  {'variant':<10} {'median s':>9}  {'time / NSIS':<26} {'peak RSS KB':>12}"
                 f"  {'size - payload':>15}")
        for variant, ratios in ((variants[0], installer_ratios), (nsis, None),
                                (variants[2], minimal_ratios), (variants[3], anchor_ratios)):
            ratio = spread(ratios) if ratios else "1"
            progress(f"  {variant.label:<10} {statistics.median(variant.seconds):9.2f}  "
                     f"{ratio:<26} {statistics.median(variant.peaks_kb):12,.0f}  "
                     f"{sizes[variant.label] - payload_bytes:15,}")
        excess = installer_excess
        progress(f"  min+anchor is the floor with the installer's manifest and anchor window, "
                 f"which the installer must have: per round they cost "
                 f"{statistics.median(anchor_costs):.2f} s ({min(anchor_costs):.2f} to "
                 f"{max(anchor_costs):.2f}) and "
                 f"{(statistics.median(variants[3].peaks_kb) - statistics.median(variants[2].peaks_kb)) / 1024:.1f} MB "
                 f"of peak memory; the installer's time over NSIS's is "
                 f"{statistics.median(excess):.2f} s ({min(excess):.2f} to {max(excess):.2f})")
        progress("  peak RSS: median of the rounds; highest: " + ", ".join(
            f"{v.label} {max(v.peaks_kb):,} KB" for v in variants))
        progress(f"  session stayed warm (same wineserver and desktop throughout): "
                 f"{'yes' if warm else 'NO'}")
        for label, names in sorted(runner.left_behind.items()):
            progress(f"  {label} left in %TEMP% besides its work folder: {sorted(names)}")
        progress("")
        progress(f"Installer phases, one traced run ({traced_seconds:.2f} s; untraced median "
                 f"{statistics.median(variants[0].seconds):.2f} s); times from the moment the "
                 f"process was started:")
        for line in rows:
            progress(line)
        progress("")
        progress("Each variant's traced run: start-up (process started to the image's entry "
                 "point), unpacking (entry point to the setup program's CreateProcessW: "
                 "everything before it, window and work folder included), programs (from "
                 "there to ExitProcess: both programs' runs and the end), exit (ExitProcess "
                 "until the process is gone):")
        for line in summary:
            progress(line)
    finally:
        session.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
