#!/usr/bin/env python3
"""Tests of the release folder (tools/make-release) and of the tools in it, used as a
distributor uses them: from a copy of the folder far from the source tree, with a
PATH on which cmake, the MinGW compiler, windres, make and gcc fail loudly.

    release_folder_tests.py --build BUILD [unittest options]

BUILD is a finished build (TarvikStub.exe, try_runner.exe and fake_program.exe in its
bin/, the Wine prefix in wineprefix/). The payload is two copies of fake_program.exe,
the stand-in for the setup and updater programs.

Cost, marked on each test: "cheap" tests take a second or two; "Wine" tests run an
installer under Wine through try-installer, about half a minute each.
"""

import argparse
import json
import os
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, os.pardir))
sys.path.insert(0, HERE)
import make_tag_fixtures as signing  # noqa: E402

BUILD = None
scratch = release = poison_log = None
release_listing = None  # the folder as make-release left it, before any tool ran
base_env = None
payload = None

# Not the default version: the installer must take the setup program's folder and the
# pings' version from what was packed.
VERSION = "3.1.0.7"
HOST = "stats.example.com"
TAG = "brand=ACME"
TOOLS = ["make-installer", "installer-tag", "installer-info", "try-installer"]
# The release folder holds exactly these.
RELEASE_FILES = {
    "TarvikStub.exe", "try_runner.exe", "tarvik-collector", "README.txt",
    "make-installer", "installer-tag", "installer-info", "try-installer",
    "pack_installer.py", "pe_resources.py", "payload_records.py", "compressed_payload.py",
    "installer_inspect.py", "authenticode.py", "output_file.py",
    "in-netns", "with-display", "wine-run", "wine-prefix", "stats_server.py", "http_server.py",
}
EXECUTABLES = {"make-installer", "installer-tag", "installer-info", "try-installer",
               "tarvik-collector", "in-netns",
               "with-display", "wine-run", "wine-prefix"}
# What a distributor's machine need not have: each fails loudly, and says so in a log.
FORBIDDEN = ["cmake", "ctest", "make", "gmake", "ninja", "gcc", "g++", "cc", "c++", "ld",
             "windres", "i686-w64-mingw32-g++", "i686-w64-mingw32-gcc",
             "i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "x86_64-w64-mingw32-g++"]
# A Wine run that has not ended by then hangs; the tool's own limit is shorter.
RUN_GUARD_SECONDS = 400
TRY_LIMIT_SECONDS = 180
RECORD_HEADER = struct.Struct("<4sIHQIH")


def setUpModule():
    global scratch, release, poison_log, base_env, payload, release_listing
    scratch = tempfile.mkdtemp(prefix="release-folder-tests-")
    made = os.path.join(scratch, "made")
    result = subprocess.run(["bash", os.path.join(TOP, "tools", "make-release"), made],
                            env=dict(os.environ, TARVIK_BUILD_DIR=BUILD),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise RuntimeError("make-release failed:\n" + result.stdout.decode(errors="replace"))
    # The distributor's copy: elsewhere, and the made folder gone, so nothing can
    # lean on where it was made.
    release = os.path.join(scratch, "distributor", "tools")
    shutil.copytree(made, release, symlinks=True)
    shutil.rmtree(made)
    # Python may leave its caches beside the modules once the tools run.
    release_listing = set(os.listdir(release))

    poison = os.path.join(scratch, "poison")
    os.makedirs(poison)
    poison_log = os.path.join(scratch, "forbidden-calls.log")
    for name in FORBIDDEN:
        path = os.path.join(poison, name)
        with open(path, "w") as script:
            script.write('#!/bin/sh\necho "FORBIDDEN: $0 $*" >&2\necho "$0 $*" >>"%s"\n'
                         'exit 99\n' % poison_log)
        os.chmod(path, 0o755)
    base_env = {key: value for key, value in os.environ.items()
                if not key.startswith("TARVIK_")}
    base_env["PATH"] = poison + os.pathsep + os.environ["PATH"]
    # The build's prefix, as a distributor's own: try-installer runs a private copy.
    base_env["WINEPREFIX"] = os.path.join(BUILD, "wineprefix")
    base_env["TARVIK_TRY_HOME"] = os.path.join(scratch, "try-home")

    payload = os.path.join(scratch, "payload")
    make_payload(payload)


def tearDownModule():
    shutil.rmtree(scratch, ignore_errors=True)


def fake_program():
    return os.path.join(BUILD, "bin", "fake_program.exe")


def make_payload(folder):
    """The two programs the installer starts, each a copy of the stand-in."""
    os.makedirs(os.path.join(folder, VERSION))
    shutil.copy(fake_program(), os.path.join(folder, VERSION, "TarvikUpdaterSetup.exe"))
    shutil.copy(fake_program(), os.path.join(folder, "TarvikUpdater.exe"))


def read(path):
    with open(path, "rb") as source:
        return source.read()


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def record_offset(data, path):
    """Where the record of the archive path lies in the image's bytes, found by its
    own header (the stub's code holds the magic too)."""
    wanted = path.encode("ascii")
    at = data.find(b"tRES")
    while at != -1:
        if at + RECORD_HEADER.size + len(wanted) <= len(data):
            *_, path_length = RECORD_HEADER.unpack_from(data, at)
            start = at + RECORD_HEADER.size
            if path_length == len(wanted) and data[start:start + path_length] == wanted:
                return at
        at = data.find(b"tRES", at + 1)
    raise AssertionError("no record of %s in the image" % path)


def settings_offset(data, host):
    wanted = struct.pack("<4sIH", b"tSET", 2, len(host))
    at = data.find(wanted)
    while at != -1 and data[at + 20:at + 20 + len(host)] != host.encode():
        at = data.find(wanted, at + 1)
    assert at != -1, "no settings resource for %s in the image" % host
    return at


class ReleaseFolderTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=scratch)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def tool(self, name, *arguments, env=None, timeout=120):
        """Runs a tool of the release folder from a folder of the test's own; fails the
        test when anything forbidden was called."""
        command = [os.path.join(release, name)] + list(arguments)
        result = subprocess.run(command, cwd=self.folder, env=dict(base_env, **(env or {})),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        result.out = result.stdout.decode("utf-8", "replace")
        result.err = result.stderr.decode("utf-8", "replace")
        if os.path.exists(poison_log):
            self.fail("%s called what a release folder must not need:\n%s"
                      % (name, read(poison_log).decode()))
        return result

    def pack(self):
        out = self.path("setup.exe")
        result = self.tool("make-installer", "--payload", payload, "--out", out,
                           "--stats-host", HOST)
        self.assertEqual(result.returncode, 0, result.err)
        self.assertIn(os.path.join(release, "TarvikStub.exe"), result.out,
                      "packed into another stub than the release folder's")
        return out

    def with_record(self, image, archive_path, content, out):
        """The image with one more payload record, written with the release folder's
        own resource writer: for a payload make-installer rightly refuses to pack."""
        sys.path.insert(0, release)
        try:
            import pe_resources
        finally:
            sys.path.remove(release)
        data = read(image)
        tree = pe_resources.read_resources(pe_resources.PeImage(data))
        ids = [name for name in tree.types[pe_resources.RT_RCDATA] if isinstance(name, int)]
        record = RECORD_HEADER.pack(b"tRES", 1, 0, 0, len(content), len(archive_path)) + \
            archive_path.encode("ascii") + content
        tree.set(pe_resources.RT_RCDATA, max(ids) + 1, 0, pe_resources.Resource(record))
        # The settings' checksum made anew for the records, as a pack of that payload
        # would write it: the image is well-formed, only its run fails.
        rcdata = tree.types[pe_resources.RT_RCDATA]
        records = b"".join(rcdata[name][0].content() for name in sorted(ids + [max(ids) + 1])
                           if rcdata[name][0].content()[:4] == b"tRES")
        count = sum(1 for name in ids + [max(ids) + 1]
                    if rcdata[name][0].content()[:4] == b"tRES")
        settings = bytearray(rcdata[1000][0].content())
        struct.pack_into("<II", settings, 12, zlib.crc32(records), count)
        tree.set(pe_resources.RT_RCDATA, 1000, 0, pe_resources.Resource(bytes(settings)))
        out = self.path(out)
        write(out, pe_resources.rewritten(data, tree))
        return out

    def signed_and_stamped(self):
        key, cert = signing.make_signer(self.folder)
        signed = self.path("signed.exe")
        signing.sign(self.pack(), signed, key, cert)
        stamped = self.tool("installer-tag", "stamp", "--tag", TAG, signed)
        self.assertEqual(stamped.returncode, 0, stamped.err)
        verified = signing.verify(signed, cert)
        self.assertEqual(verified.returncode, 0, verified.stdout.decode())
        return signed

    def info(self, image, *options):
        return self.tool("installer-info", image, *options)

    def info_json(self, image):
        result = self.info(image, "--json")
        return result.returncode, json.loads(result.out)

    def try_run(self, image, *switches, env=None):
        return self.tool("try-installer", "--limit", str(TRY_LIMIT_SECONDS), image, *switches,
                         env=env, timeout=RUN_GUARD_SECONDS)

    # ---- The folder ------------------------------------------------------------

    def test_holds_exactly_the_release(self):
        """cheap: the stub, the four tools, their modules, the try helper and the scripts
        a try run needs, and nothing else; the tools and scripts executable."""
        self.assertEqual(release_listing, RELEASE_FILES)
        for name in EXECUTABLES | {"TarvikStub.exe", "try_runner.exe"}:
            mode = os.stat(os.path.join(release, name)).st_mode
            self.assertTrue(mode & stat.S_IXUSR, "%s is not executable" % name)
        readme = read(os.path.join(release, "README.txt")).decode()
        for name in TOOLS + ["osslsigncode"]:
            self.assertIn(name, readme)

    def test_every_tool_answers_help(self):
        """cheap: --help prints the usage and exits 0, make-release's too."""
        for name in TOOLS:
            with self.subTest(tool=name):
                result = self.tool(name, "--help")
                self.assertEqual(result.returncode, 0, result.err)
                self.assertIn("usage:", result.out)
        made = subprocess.run(["bash", os.path.join(TOP, "tools", "make-release"), "--help"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(made.returncode, 0)
        self.assertIn(b"usage:", made.stdout)

    def test_make_release_refuses_a_foreign_folder(self):
        """cheap: an existing folder that is no release folder is left alone."""
        foreign = self.path("foreign")
        os.makedirs(foreign)
        write(os.path.join(foreign, "keep.txt"), b"mine")
        result = subprocess.run(["bash", os.path.join(TOP, "tools", "make-release"), foreign],
                                env=dict(os.environ, TARVIK_BUILD_DIR=BUILD),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(os.listdir(foreign), ["keep.txt"])

    # ---- Pack, sign, stamp, inspect ---------------------------------------------

    def test_inspect_a_packed_signed_stamped_installer(self):
        """cheap: what installer-info prints and its JSON for a release made in the
        folder: the packed host and version, both records with their sizes, the
        signature and the tag as the setup program receives it."""
        image = self.signed_and_stamped()
        size = os.path.getsize(fake_program())
        result = self.info(image)
        self.assertEqual(result.returncode, 0, result.out + result.err)
        for expected in ("statistics host %s" % HOST, "version         %s" % VERSION,
                         "2 records, {:,} content bytes".format(2 * size),
                         "signed (certificate table",
                         "stored where the installer reads it: %s" % TAG,
                         "setup program receives: -extra %s" % TAG,
                         "nothing in the image stops a run"):
            self.assertIn(expected, result.out)
        code, facts = self.info_json(image)
        self.assertEqual(code, 0)
        self.assertEqual((facts["settings"]["stored"], facts["settings"]["host"],
                          facts["settings"]["version"]), (True, HOST, VERSION))
        self.assertEqual(sorted((r["path"], r["size"]) for r in facts["records"]),
                         [(".\\TarvikUpdater.exe", size),
                          (VERSION + "\\TarvikUpdaterSetup.exe", size)])
        self.assertEqual(facts["totals"]["content_bytes"], 2 * size)
        self.assertTrue(facts["well_formed"])
        self.assertTrue(facts["signature"]["signed"])
        self.assertEqual((facts["tag"]["stored"], facts["tag"]["received"]), (TAG, TAG))
        self.assertEqual(facts["problems"], [])
        self.assertFalse(facts["fails_every_run"])

    def test_inspect_exit_code_says_whether_any_run_can_succeed(self):
        """cheap: installer-info exits 1 exactly for the images every run of which
        fails: a program missing, a record damaged in the bytes the installer checks,
        damaged settings, a path too long for a long %TEMP%, a file where a folder must
        be, no payload at all."""
        good = self.pack()
        data = read(good)
        updater = record_offset(data, ".\\TarvikUpdater.exe")

        def patched(name, offset, replacement):
            out = self.path(name)
            write(out, data[:offset] + replacement + data[offset + len(replacement):])
            return out

        # Each program renamed in its record: the image carries it under another name.
        setup = record_offset(data, VERSION + "\\TarvikUpdaterSetup.exe") + RECORD_HEADER.size
        no_setup = patched("no-setup.exe", setup + len(VERSION) + 1, b"TarvikUpdaterSetuq")
        no_updater = patched("no-updater.exe", updater + RECORD_HEADER.size + 2,
                             b"TarvikUpdatex")
        long_path = self.with_record(good, "d" * 120 + "\\" + "f" * 70 + ".dat", b"x",
                                     "long-path.exe")
        # A file where another record needs a folder of the same name.
        file_and_folder = self.with_record(good, "TarvikUpdater.exe\\x", b"x", "file-folder.exe")
        # The updater's data size made larger than its resource: 13 at extraction.
        oversized = patched("oversized.exe", updater + 18, struct.pack("<I", 0x7FFFFFFF))
        # Its path ".\TarvikUpdater.exe" made "..\arvikUpdater.exe": 161.
        escaping = patched("escaping.exe", updater + RECORD_HEADER.size, b"..\\arvikUpdater.exe")
        damaged_settings = patched("settings.exe", settings_offset(data, HOST), b"tSEX")
        cases = [
            # (image, exit code, words of the verdict, what the JSON says)
            (good, 0, "nothing in the image stops a run", lambda f: f["well_formed"]),
            (no_setup, 1, '"%s\\TarvikUpdaterSetup.exe" is missing' % VERSION,
             lambda f: f["release"]["setup_program"] is None),
            (no_updater, 1, '"TarvikUpdater.exe" is missing',
             lambda f: f["release"]["updater_program"] is None),
            (long_path, 1, "bytes long, over the 180",
             lambda f: f["release"]["longest_path"] > 180),
            (file_and_folder, 1, "needs a folder of that name",
             lambda f: f["well_formed"] and f["fails_every_run"]),
            (oversized, 1, "the extraction stops there with 13",
             lambda f: [r["error"] for r in f["records"] if r["error"]] == [13]),
            (escaping, 1, "the extraction stops there with 161",
             lambda f: [r["error"] for r in f["records"] if r["error"]] == [161]),
            (damaged_settings, 1, "the settings resource is damaged",
             lambda f: f["settings"]["damaged"]),
            (os.path.join(release, "TarvikStub.exe"), 1, "carries no payload records",
             lambda f: not f["settings"]["stored"] and not f["records"]),
        ]
        for image, code, verdict, json_check in cases:
            with self.subTest(image=os.path.basename(image)):
                result = self.info(image)
                self.assertEqual(result.returncode, code, result.out + result.err)
                self.assertIn(verdict, result.out)
                json_code, facts = self.info_json(image)
                self.assertEqual(json_code, code)
                self.assertEqual(facts["fails_every_run"], code != 0)
                self.assertTrue(json_check(facts), json.dumps(facts, indent=1)[:3000])

    def test_try_without_wine_says_what_to_install(self):
        """cheap: with no Wine on the PATH, try-installer says so, names the package and
        exits 3 without trying."""
        bare = self.path("bare")
        os.makedirs(bare)
        os.symlink(sys.executable, os.path.join(bare, "python3"))
        result = self.tool("try-installer", self.pack(),
                           env={"PATH": bare, "DISPLAY": ":0"})
        self.assertEqual(result.returncode, 3, result.out + result.err)
        self.assertIn("wine", result.err)
        self.assertIn("install", result.err)

    def test_try_leaves_wine_desktop_out_of_the_programs(self):
        """cheap: the desktop process Wine starts from the first process that makes a
        window runs under the runner like a child of the installer; it is not a program
        the installer started, and a run that started none must say none."""
        import importlib.machinery
        import types
        loader = importlib.machinery.SourceFileLoader(
            "try_tool", os.path.join(release, "try-installer"))
        tool = types.ModuleType(loader.name)
        tool.__file__ = loader.path
        loader.exec_module(tool)
        output = "\n".join([
            "start\t100\t50\tZ:\\r\\damaged.exe\tZ:\\r\\\t\"damaged.exe\" -hidden",
            "start\t104\t100\tC:\\windows\\system32\\explorer.exe\t"
            "C:\\windows\\system32\\\t\"C:\\windows\\system32\\explorer.exe\" /desktop",
            "exit\t104\t0",
            "start\t108\t100\tC:\\t\\tvn1\\TarvikUpdater.exe\tC:\\t\\tvn1\\\t"
            "\"C:\\t\\tvn1\\TarvikUpdater.exe\" -trampoline",
            "installer-exit\t0000000d"])
        exit_code, programs, boxes = tool.parse_runner(output)
        self.assertEqual(exit_code, 13)
        self.assertEqual([p["image"] for p in programs], ["C:\\t\\tvn1\\TarvikUpdater.exe"])
        self.assertEqual(programs[0]["kind"], "updater, trampoline step")
        self.assertEqual(boxes, [])

    # ---- Try ----------------------------------------------------------------------

    def test_try_a_hidden_run(self):
        """Wine: a signed, stamped installer run -hidden succeeds; both programs' command
        lines carry the tag, the pings reach the host packed into the image (no other
        host leads to the run's server) and the work folder stays in %TEMP%."""
        result = self.try_run(self.signed_and_stamped(), "-hidden")
        self.assertEqual(result.returncode, 0, result.out + result.err)
        out = result.out
        self.assertIn("Exit code:       0x00000000 (0)", out)
        self.assertIn("Message box:     none", out)
        self.assertRegex(out, r'setup program: .*\\tvn[0-9a-f]+\\%s\\TarvikUpdaterSetup\.exe\n'
                         % VERSION.replace(".", r"\."))
        self.assertRegex(out, r'command line   "[^"]*\\TarvikUpdaterSetup\.exe" -install -hidden '
                         r'-extra %s\n' % TAG)
        self.assertRegex(out, r'command line   "[^"]*\\TarvikUpdater\.exe" -trampoline -t '
                         r'"[^"]*\\tvn[0-9a-f]+" -extra %s -hidden\n' % TAG)
        self.assertIn("(%s, port 80)" % HOST, out)
        pings = [line for line in out.splitlines() if line.startswith("  GET /install?")]
        self.assertEqual([p.split("qz_app=")[1].split("&")[0] for p in pings],
                         ["TarvikUpdaterStart", "TarvikUpdaterEnd"], out)
        # The start ping goes out before the tag is read; the end ping has the brand.
        self.assertIn("&brand=&", pings[0])
        self.assertIn("&brand=ACME&", pings[1])
        for ping in pings:
            self.assertIn("&v=%s&" % VERSION, ping)
        self.assertRegex(out, r"Left in %TEMP%:\n  tvn[0-9a-f]+\\ \(2 files\)\n")
        # The run's folder, its copy of the prefix included, is gone.
        self.assertEqual(os.listdir(os.path.join(base_env["TARVIK_TRY_HOME"], "runs")), [])

    def test_try_delivers_the_tag_as_stamped_and_the_brand_stamp_named(self):
        """Wine: the form a refused tag's message offers, stamped as printed, reaches the
        setup program and the updater as the distributor's text in one argument, as
        each program's own CommandLineToArgvW splits its command line; the end ping
        carries the brand stamp said it would. A brand the pings cut short is warned
        of, and the ping carries the part stamp named."""
        key, cert = signing.make_signer(self.folder)
        signed = self.path("signed.exe")
        signing.sign(self.pack(), signed, key, cert)
        refused = self.tool("installer-tag", "stamp", "--tag", "brand=ACME Corp&lang=en",
                            signed)
        self.assertEqual(refused.returncode, 1, refused.out)
        offered = [shlex.split(line)[1] for line in refused.err.splitlines()
                   if line.startswith("    --tag ")]
        self.assertEqual(len(offered), 1, refused.err)
        cases = [
            # (tag, the argument the programs must read, the brand stamp names and the
            # end ping carries, words of stamp's warning)
            (offered[0], "brand=ACME Corp&lang=en", "ACME",
             'the pings will carry the brand "ACME", not "ACME Corp"'),
            ("brand=Smith%26Sons", "brand=Smith%26Sons", "Smith",
             'the pings will carry the brand "Smith", not "Smith%26Sons"'),
            # Escaped quotes and backslashes, read by the system's reader as the tool
            # says they are read.
            ('"brand=Q \\"x\\" C:\\d\\\\"', 'brand=Q "x" C:\\d\\', "Q",
             'the pings will carry the brand "Q", not "Q "x" C:\\d\\"'),
        ]
        for tag, argument, brand, warning in cases:
            with self.subTest(tag=tag):
                stamped = self.path("stamped.exe")
                result = self.tool("installer-tag", "stamp", "--tag", tag, signed,
                                   "--out", stamped)
                self.assertEqual(result.returncode, 0, result.err)
                self.assertIn("\n    [%s]\n" % argument, result.out)
                self.assertEqual(signing.verify(stamped, cert).returncode, 0)
                run = self.try_run(stamped, "-hidden")
                self.assertEqual(run.returncode, 0, run.out + run.err)
                self.assertEqual(program_arguments(run.out, "setup program"),
                                 ["-install", "-hidden", "-extra", argument], run.out)
                trampoline = program_arguments(run.out, "updater, trampoline step")
                self.assertEqual(trampoline[:2], ["-trampoline", "-t"], run.out)
                self.assertEqual(trampoline[3:], ["-extra", argument, "-hidden"], run.out)
                pings = [line for line in run.out.splitlines()
                         if line.startswith("  GET /install?")]
                self.assertEqual(len(pings), 2, run.out)
                self.assertIn("qz_app=TarvikUpdaterEnd", pings[1])
                self.assertIn("&brand=%s&" % brand, pings[1])
                # What stamp said beforehand, and its warning.
                self.assertIn("\npings' brand: %s\n" % brand, result.out)
                self.assertIn(warning, result.err)
                os.unlink(stamped)

    def test_try_without_a_file_names_only_the_file(self):
        """cheap: the switches are optional, so only FILE is said to be missing."""
        result = self.tool("try-installer")
        self.assertEqual(result.returncode, 2)
        self.assertIn("required: FILE", result.err)
        self.assertNotIn("SWITCHES", result.err.splitlines()[-1])
        self.assertIn("usage: try-installer", result.err)

    def test_try_a_visible_run_that_fails_with_a_box(self):
        """Wine: the trampoline step exits with a negative code (the stand-in reads the
        code from the environment, which reaches it through try-installer); the visible
        run shows the error box, which is printed and closed, and the run ends."""
        result = self.try_run(self.pack(), env={"TARVIK_FAKE_EXIT_TRAMPOLINE": "0x80001234"})
        out = result.out
        self.assertEqual(result.returncode, 1, out + result.err)
        self.assertIn("Exit code:       0x80001234 (-2147478988)", out)
        self.assertIn("trampoline step, passed through", out)
        self.assertIn('Message box:     caption "Tarvik Updater" (closed with OK)', out)
        self.assertIn("The installation can't continue (error code = 0x80001234).", out)
        self.assertIn("exit code      0x80001234", out)
        self.assertRegex(out, r"Left in %TEMP%:\n  nothing\n")

    def test_try_agrees_with_inspect_on_a_damaged_record(self):
        """Wine: the record installer-info calls damaged stops the real installer with
        13 before any program starts."""
        data = read(self.pack())
        updater = record_offset(data, ".\\TarvikUpdater.exe")
        damaged = self.path("damaged.exe")
        write(damaged, data[:updater + 22] + struct.pack("<H", 0) + data[updater + 24:])
        self.assertEqual(self.info(damaged).returncode, 1)
        result = self.try_run(damaged, "-hidden")
        self.assertEqual(result.returncode, 1, result.out + result.err)
        self.assertIn("Exit code:       0x0000000d (13)", result.out)
        self.assertIn("Programs started (in order):\n  none\n", result.out)


def program_arguments(out, kind):
    """The arguments try-installer says the program of that kind read from its
    command line: its lines "      [ARGUMENT]" under "  KIND: ...", in order."""
    lines = out.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("  %s: " % kind)]
    if len(starts) != 1:
        raise AssertionError("%d programs of the kind %s in:\n%s" % (len(starts), kind, out))
    arguments = []
    for line in lines[starts[0] + 1:]:
        if not line.startswith("    "):
            break
        if line.startswith("      [") and line.endswith("]"):
            arguments.append(line[len("      ["):-1])
    return arguments


def main():
    global BUILD
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the finished build folder")
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
