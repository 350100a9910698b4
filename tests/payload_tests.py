#!/usr/bin/env python3
"""Host-side tests of the payload build step (tools/payload_records.py) and of the demo
payload generator (tools/make-demo-payload), run as the build runs them."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_headers import program  # noqa: E402
RECORDS = os.path.join(TOOLS, "payload_records.py")
DEMO = os.path.join(TOOLS, "make-demo-payload")

# 2001-09-09 01:46:40 UTC, as seconds since 1970: the files' own time, which the records
# do not carry.
MTIME = 1_000_000_000
# The records' time stamp without $SOURCE_DATE_EPOCH: 1970-01-01 00:00:00 UTC, as a
# FILETIME (100 ns since 1601).
FILETIME_1970 = 116_444_736_000_000_000
FILETIME = FILETIME_1970

# The tests give $SOURCE_DATE_EPOCH when they mean to, and never inherit it.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}


def run(*args, env=None):
    return subprocess.run([sys.executable] + [str(a) for a in args], capture_output=True,
                          text=True, env=CLEAN_ENV if env is None else env)


def put(path, content=b"", mtime=MTIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    os.utime(path, (mtime, mtime))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def le(value, width):
    return value.to_bytes(width, "little")


def rc_records(out_dir):
    """(id, record bytes) in the order of the .rc file."""
    result = []
    with open(os.path.join(out_dir, "payload.rc")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[1] == "RCDATA":
                result.append((int(parts[0]), read(parts[2].strip('"'))))
    return result


def record_path(record):
    length = int.from_bytes(record[22:24], "little")
    return record[24:24 + length]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="payload-tests-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.payload = os.path.join(self.dir, "payload")
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.payload)

    def records(self, *extra):
        result = run(RECORDS, "--payload", self.payload, "--out-dir", self.out, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return rc_records(self.out)


class RecordLayout(Scratch):
    def test_record_bytes_are_exactly_the_archive_layout(self):
        put(os.path.join(self.payload, "sub", "b.bin"), bytes(range(256)))
        put(os.path.join(self.payload, "a.txt"), b"hello")

        records = self.records()

        self.assertEqual(records, [
            (1001, b"tRES" + le(1, 4) + le(0, 2) + le(FILETIME, 8) + le(5, 4) + le(7, 2) +
             b".\\a.txt" + b"hello"),
            (1002, b"tRES" + le(1, 4) + le(0, 2) + le(FILETIME, 8) + le(256, 4) + le(9, 2) +
             b"sub\\b.bin" + bytes(range(256))),
        ])

    def test_the_time_stamp_is_fixed_or_source_date_epoch_never_the_files_own(self):
        # The installer ignores the field; the files' times must not change the bytes.
        put(os.path.join(self.payload, "a.txt"), b"a", mtime=MTIME)
        put(os.path.join(self.payload, "sub", "b.txt"), b"b", mtime=MTIME + 12345)
        cases = [
            # (what, $SOURCE_DATE_EPOCH or None, the records' FILETIME)
            ("unset", None, FILETIME_1970),
            ("empty, as unset", "", FILETIME_1970),
            ("2023-11-14", "1700000000", FILETIME_1970 + 1_700_000_000 * 10_000_000),
            ("1970-01-01", "0", FILETIME_1970),
            ("the last second a FILETIME holds", "1833029933770",
             FILETIME_1970 + 1_833_029_933_770 * 10_000_000),
        ]
        for what, value, filetime in cases:
            with self.subTest(what):
                env = dict(CLEAN_ENV)
                if value is not None:
                    env["SOURCE_DATE_EPOCH"] = value
                for mtime in (MTIME, MTIME + 999_999):
                    os.utime(os.path.join(self.payload, "a.txt"), (mtime, mtime))
                    result = run(RECORDS, "--payload", self.payload, "--out-dir", self.out,
                                 env=env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual({r[10:18] for _, r in rc_records(self.out)},
                                     {le(filetime, 8)})

    def test_a_source_date_epoch_that_is_no_time_is_refused(self):
        put(os.path.join(self.payload, "a.txt"), b"a")
        for value in ("yesterday", "-1", "1.5", "1e9", " 1", "1833029933771", "\u0661"):
            with self.subTest(value=value):
                result = run(RECORDS, "--payload", self.payload, "--out-dir", self.out,
                             env=dict(CLEAN_ENV, SOURCE_DATE_EPOCH=value))
                self.assertEqual(result.returncode, 1)
                self.assertIn('SOURCE_DATE_EPOCH="%s" is refused' % value, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_rc_places_records_language_neutral_from_1001_in_path_byte_order(self):
        for rel in ("a/y.txt", "B/x.txt", "a.txt", "Z.txt", ".hidden", "a/.git/config"):
            put(os.path.join(self.payload, *rel.split("/")), rel.encode())

        records = self.records()

        self.assertEqual([i for i, _ in records], list(range(1001, 1007)))
        self.assertEqual([record_path(r) for _, r in records],
                         [b".\\.hidden", b".\\Z.txt", b".\\a.txt", b"B\\x.txt",
                          b"a\\.git\\config", b"a\\y.txt"])
        with open(os.path.join(self.out, "payload.rc")) as f:
            statements = [line.strip() for line in f if not line.startswith("//")]
        self.assertEqual(statements[0], "LANGUAGE 0, 0")

    def test_empty_file_gives_a_record_without_content(self):
        put(os.path.join(self.payload, "empty"))
        (_, record), = self.records()
        self.assertEqual(len(record), 24 + len(b".\\empty"))
        self.assertEqual(record[18:22], le(0, 4))

    def test_manifest_paths_are_taken_as_written(self):
        put(os.path.join(self.dir, "src", "one"), b"1")
        put(os.path.join(self.dir, "src", "two"), b"2")
        manifest = os.path.join(self.dir, "manifest.txt")
        with open(manifest, "wb") as f:
            f.write(b"c\\b\tsrc/two\r\na\t%s\n\n" % os.path.join(self.dir, "src", "one").encode())

        result = run(RECORDS, "--manifest", manifest, "--out-dir", self.out)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([(record_path(r), r[24 + len(record_path(r)):])
                          for _, r in rc_records(self.out)], [(b"a", b"1"), (b"c\\b", b"2")])

    def test_symbolic_link_inside_the_folder_is_followed(self):
        put(os.path.join(self.payload, "real", "f.txt"), b"content")
        os.symlink("real", os.path.join(self.payload, "alias"))
        os.symlink(os.path.join("real", "f.txt"), os.path.join(self.payload, "link.txt"))

        records = self.records()

        self.assertEqual(sorted((record_path(r), r[-7:]) for _, r in records),
                         [(b".\\link.txt", b"content"), (b"alias\\f.txt", b"content"),
                          (b"real\\f.txt", b"content")])


class Refusals(Scratch):
    def refuse(self, *args, naming):
        result = run(RECORDS, *args, "--out-dir", self.out)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(naming, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.out, "payload.rc")))
        return result.stderr

    def test_folder_files_the_archive_cannot_hold(self):
        cases = [
            ("non-ASCII name", "caf\u00e9.txt"),
            ("drive-like name", "c:x"),
            ("backslash in a name", "a\\b"),
            ("device name", "nul.txt"),
            ("path of 260 bytes", os.path.join("d" * 200, "f" * 59)),
        ]
        for what, rel in cases:
            with self.subTest(what):
                shutil.rmtree(self.payload)
                put(os.path.join(self.payload, "fine.txt"), b"ok")
                put(os.path.join(self.payload, rel), b"x")
                self.refuse("--payload", self.payload, naming=os.path.basename(rel))

    def test_path_of_259_bytes_is_accepted(self):
        put(os.path.join(self.payload, "d" * 200, "f" * 58), b"x")
        (_, record), = self.records()
        self.assertEqual(len(record_path(record)), 259)

    def test_manifest_paths_that_leave_the_work_folder(self):
        put(os.path.join(self.dir, "src"), b"x")
        for archive_path in (b"..\\x", b"a\\..\\..\\x", b"\\x", b"C:\\x", b"C:x", b"a/x",
                             b"caf\xc3\xa9", b"x\\", b"CON", b"a\\...\\x", b"a."):
            with self.subTest(archive_path):
                manifest = os.path.join(self.dir, "manifest.txt")
                with open(manifest, "wb") as f:
                    f.write(archive_path + b"\t" + os.path.join(self.dir, "src").encode() + b"\n")
                self.refuse("--manifest", manifest, naming=os.path.join(self.dir, "src"))

    def test_symbolic_link_out_of_the_folder(self):
        put(os.path.join(self.dir, "secret.txt"), b"outside")
        link = os.path.join(self.payload, "innocent.txt")
        os.symlink(os.path.join(self.dir, "secret.txt"), link)
        self.refuse("--payload", self.payload, naming=link)

    def test_folder_link_out_of_the_folder(self):
        put(os.path.join(self.dir, "elsewhere", "f.txt"), b"outside")
        link = os.path.join(self.payload, "more")
        os.symlink(os.path.join(self.dir, "elsewhere"), link)
        self.refuse("--payload", self.payload, naming=link)

    def test_paths_that_are_one_file_to_windows(self):
        # Windows ignores case, and a leading ".\\" names the work folder itself: two
        # such paths are one file (the installer writes one over the other), and a path
        # that needs a folder where another record is a file fails every run. Both
        # paths are named. Before, each of these made records with exit 0.
        put(os.path.join(self.dir, "src1"), b"1")
        put(os.path.join(self.dir, "src2"), b"2")
        cases = [
            # (what, payload files or manifest archive paths, refused, what it names)
            ("a file and a folder differing in case", ("folder", ["dir", "Dir/x.txt"]), True,
             ['"Dir\\x.txt" needs a folder "Dir"', '".\\dir" (from ']),
            ("the same in a subfolder", ("folder", ["a/B", "A/b/c.txt"]), True,
             ['"A\\b\\c.txt" needs a folder "A\\b"', '"a\\B" (from ']),
            (".\\ and none", ("manifest", [b".\\a.txt", b"a.txt"]), True,
             ['"a.txt" and ".\\a.txt" (from ', "are one file to Windows"]),
            ("case and .\\", ("manifest", [b"A.TXT", b".\\a.txt"]), True,
             ['".\\a.txt" and "A.TXT"']),
            ("a file and a folder", ("manifest", [b"x", b"x\\y"]), True,
             ['"x\\y" needs a folder "x", but "x" (from ']),
            ("a folder and a file, case and .\\", ("manifest", [b"X\\y", b".\\x"]), True,
             ['"X\\y" needs a folder "X", but ".\\x" (from ']),
            ("deeper", ("manifest", [b"a\\b\\c\\d", b"A\\B\\C"]), True,
             ['"a\\b\\c\\d" needs a folder "a\\b\\c"']),
            # One folder to Windows, whatever its case: files in it that differ are fine.
            ("files sharing a folder in two cases", ("manifest", [b"Dir\\a", b"dir\\b"]),
             False, []),
            ("a name that starts like a folder's", ("manifest", [b"ab", b"a\\b"]), False, []),
            ("a name with a dot", ("manifest", [b"x.y", b"x\\y"]), False, []),
        ]
        for what, (form, paths), refused, messages in cases:
            with self.subTest(what):
                shutil.rmtree(self.payload)
                os.mkdir(self.payload)
                shutil.rmtree(self.out, ignore_errors=True)
                if form == "folder":
                    for index, name in enumerate(paths):
                        put(os.path.join(self.payload, *name.split("/")), b"%d" % index)
                    args = ["--payload", self.payload]
                else:
                    manifest = os.path.join(self.dir, "manifest.txt")
                    with open(manifest, "wb") as f:
                        for index, path in enumerate(paths):
                            f.write(b"%s\tsrc%d\n" % (path, index % 2 + 1))
                    args = ["--manifest", manifest]
                result = run(RECORDS, *args, "--out-dir", self.out)
                if not refused:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    continue
                self.assertEqual(result.returncode, 1, result.stdout)
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.out, "payload.rc")))

    def test_nul_bytes_in_a_manifest_are_named(self):
        # Before: "ValueError: embedded null byte" for a NUL in the source's name.
        put(os.path.join(self.dir, "src"), b"x")
        manifest = os.path.join(self.dir, "manifest.txt")
        for what, line, message in [
                ("in the source", b"a.txt\tsr\0c\n", "manifest.txt:1: the source file's name "
                 "holds a NUL byte"),
                ("in the archive path", b"a\0.txt\tsrc\n",
                 "the archive path holds bytes that are not printable ASCII"),
                ("an empty source", b"a.txt\t\n", "manifest.txt:1: the source file's name is "
                 "empty")]:
            with self.subTest(what):
                with open(manifest, "wb") as f:
                    f.write(line)
                result = run(RECORDS, "--manifest", manifest, "--out-dir", self.out)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_a_thousand_nested_folders_are_refused_naming_the_folder(self):
        # Before: RecursionError. The walk keeps its own list and stops where every
        # path below would be too long for the archive.
        handle = os.open(self.payload, os.O_RDONLY)
        for _ in range(1000):
            os.mkdir("d", dir_fd=handle)
            inner = os.open("d", os.O_RDONLY, dir_fd=handle)
            os.close(handle)
            handle = inner
        os.close(os.open("f", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=handle))
        os.close(handle)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.payload])
        stderr = self.refuse("--payload", self.payload,
                             naming=os.path.join(self.payload, *["d"] * 130) + ": ")
        self.assertIn("this folder lies 259 bytes deep in the payload", stderr)
        self.assertNotIn("Traceback", stderr)
        self.assertEqual(len(stderr.splitlines()), 1, stderr)

    def test_deep_folders_whose_paths_fit_are_taken(self):
        # 129 folders and a file of one letter: 259 bytes, the longest path the archive
        # carries.
        path = os.path.join(self.payload, *["d"] * 129, "f")
        put(path, b"x")
        (_, record), = self.records()
        self.assertEqual(len(record_path(record)), 259)

    def test_two_files_whose_names_differ_only_in_case(self):
        put(os.path.join(self.payload, "Setup.exe"), b"1")
        put(os.path.join(self.payload, "setup.exe"), b"2")
        self.refuse("--payload", self.payload, naming="setup.exe")

    def test_empty_payload(self):
        os.mkdir(os.path.join(self.payload, "only-a-folder"))
        self.refuse("--payload", self.payload, naming=self.payload)

    def test_check_writes_nothing(self):
        put(os.path.join(self.payload, "f"), b"x")
        result = run(RECORDS, "--payload", self.payload, "--check")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(self.out))


SETUP = os.path.join("2.4.1739.5352", "TarvikUpdaterSetup.exe")
UPDATER = "TarvikUpdater.exe"


class ReleaseChecks(Scratch):
    """--release: what makes an installer fail on users' machines although every record
    is well-formed."""

    def check(self, *files):
        shutil.rmtree(self.payload)
        os.mkdir(self.payload)
        for name in files:
            put(os.path.join(self.payload, name), program())
        return run(RECORDS, "--payload", self.payload, "--check", "--release")

    def test_both_programs_must_be_where_the_installer_starts_them(self):
        setup_missing = ('no version folder: the payload must hold the setup program '
                         '"TarvikUpdaterSetup.exe" in one folder at its root named after the '
                         'version it installs')
        updater_missing = 'the updater program "TarvikUpdater.exe" is missing'
        cases = [
            ("both", [SETUP, UPDATER], []),
            # Windows finds a file whatever the case of its name.
            ("other case", [os.path.join("2.4.1739.5352", "tarvikupdatersetup.EXE"),
                            "TARVIKUPDATER.exe"], []),
            ("no setup program", [UPDATER, "x.dll"], [setup_missing]),
            ("no updater", [SETUP], [updater_missing]),
            ("neither", ["x.dll"], [setup_missing, updater_missing]),
            ("updater in a subfolder", [SETUP, os.path.join("bin", UPDATER)],
             [updater_missing + ' (the payload has it at "bin\\TarvikUpdater.exe")']),
            ("setup program at the root", ["TarvikUpdaterSetup.exe", UPDATER], [setup_missing]),
            # The version folder names the version, whichever it is.
            ("another version folder",
             [os.path.join("2.4.1739.5353", "TarvikUpdaterSetup.exe"), UPDATER], []),
            ("a folder that is not a version",
             [os.path.join("2.4.1739", "TarvikUpdaterSetup.exe"), UPDATER], [setup_missing]),
            ("a longer name", [SETUP, UPDATER + ".bak"], [updater_missing]),
            ("a folder of that name", [SETUP, os.path.join(UPDATER, "inner.exe")],
             [updater_missing]),
        ]
        for what, files, missing in cases:
            with self.subTest(what):
                result = self.check(*files)
                if missing:
                    self.assertEqual(result.returncode, 1)
                    for message in missing:
                        self.assertIn(message, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), len(missing))
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)

    def test_programs_windows_cannot_start_are_refused_naming_the_file(self):
        # Before, a text file packed as the setup program, and every run failed with 193.
        setup = os.path.join(self.payload, SETUP)
        updater = os.path.join(self.payload, UPDATER)
        cases = [
            # (what, setup program, updater, the files named)
            ("text as the setup program", b"@echo off\r\n", program(), [setup]),
            ("text as the updater", program(), b"#!/bin/sh\n", [updater]),
            ("empty files", b"", b"", [setup, updater]),
            ("an MZ header alone", b"MZ" + bytes(100), program(), [setup]),
            ("a 64-bit program", program(), program(machine=0x8664, magic=0x20B), [updater]),
            ("a DLL", program(characteristics=0x2102), program(), [setup]),
            ("programs", program(), program(), []),
        ]
        for what, setup_bytes, updater_bytes, named in cases:
            with self.subTest(what):
                shutil.rmtree(self.payload)
                put(setup, setup_bytes)
                put(updater, updater_bytes)
                result = run(RECORDS, "--payload", self.payload, "--check", "--release")
                if not named:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    continue
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), len(named), result.stderr)
                for line, path in zip(lines, named):
                    self.assertIn("error: %s: the %s program" % (
                        path, "setup" if path == setup else "updater"), line)
                    self.assertIn("every run would fail", line)
                # Without --release (the build's test images) they are taken.
                self.assertEqual(run(RECORDS, "--payload", self.payload, "--check").returncode,
                                 0)

    def test_manifest_names_the_work_folder_with_or_without_a_leading_dot(self):
        put(os.path.join(self.dir, "program"), program())
        manifest = os.path.join(self.dir, "manifest.txt")
        for setup, updater in [(b".\\2.4.1739.5352\\TarvikUpdaterSetup.exe", b"TarvikUpdater.exe"),
                               (b"2.4.1739.5352\\TarvikUpdaterSetup.exe", b".\\TarvikUpdater.exe")]:
            with self.subTest(setup=setup, updater=updater):
                with open(manifest, "wb") as f:
                    f.write(b"%s\tprogram\n%s\tprogram\n" % (setup, updater))
                result = run(RECORDS, "--manifest", manifest, "--check", "--release")
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_paths_must_fit_under_the_longest_usual_temp_folder(self):
        # XP's "C:\Documents and Settings\<20 characters>\Local Settings\Temp\" is 67
        # characters, the work folder "tvn" and 8 digits more; with the backslash after
        # it, 180 bytes are left of the 259 characters a path may have.
        cases = [
            ("a file of 180 bytes", "f" * 180, True),
            ("a file of 181 bytes", "f" * 181, False),
            ("in folders, 180 bytes", os.path.join("d" * 100, "e" * 50, "f" * 28), True),
            ("in folders, 181 bytes", os.path.join("d" * 100, "e" * 50, "f" * 29), False),
        ]
        for what, name, fits in cases:
            with self.subTest(what):
                result = self.check(SETUP, UPDATER, name)
                if fits:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("%s: " % os.path.join(self.payload, name), result.stderr)
                    self.assertIn("181 bytes long", result.stderr)
                    self.assertIn("path of 260 characters", result.stderr)
                    self.assertIn("at most 180 bytes", result.stderr)
                # The build of an image takes it: the archive itself holds up to 259.
                self.assertEqual(run(RECORDS, "--payload", self.payload, "--check").returncode,
                                 0)


class Incremental(Scratch):
    """The build runs the step on every build; only real changes may reach the image."""

    def mtimes(self):
        return {n: os.stat(os.path.join(self.out, n)).st_mtime_ns for n in os.listdir(self.out)}

    def settle(self):
        # Back-date every output, so that any rewrite shows.
        for name in os.listdir(self.out):
            os.utime(os.path.join(self.out, name), ns=(1, 1))
        return self.mtimes()

    def test_unchanged_payload_rewrites_nothing(self):
        for name in ("a", "b"):
            put(os.path.join(self.payload, name), name.encode())
        self.records()
        before = self.settle()
        self.records()
        self.assertEqual(self.mtimes(), before)

    def test_only_changed_records_are_rewritten_and_stale_ones_removed(self):
        for name in ("a", "b", "c"):
            put(os.path.join(self.payload, name), name.encode())
        self.records()
        before = self.settle()

        put(os.path.join(self.payload, "b"), b"changed")
        os.remove(os.path.join(self.payload, "c"))
        records = self.records()

        after = self.mtimes()
        self.assertEqual(sorted(n for n in after if n.endswith(".bin")), ["1001.bin", "1002.bin"])
        self.assertEqual(after["1001.bin"], before["1001.bin"])
        self.assertNotEqual(after["1002.bin"], before["1002.bin"])
        self.assertNotEqual(after["payload.rc"], before["payload.rc"])
        self.assertEqual(records[1][1][-7:], b"changed")

    def test_rewrite_that_keeps_the_modification_time_is_seen(self):
        put(os.path.join(self.payload, "a"), b"before")
        self.records()
        self.settle()
        put(os.path.join(self.payload, "a"), b"after!")  # same size, same time
        (_, record), = self.records()
        self.assertEqual(record[-6:], b"after!")

    def test_a_new_source_date_epoch_rewrites_the_records(self):
        # The build's fingerprint covers the records' time stamp: without it, the
        # compiled image would keep the old stamp while the packed one took the new.
        put(os.path.join(self.payload, "a"), b"a")
        self.records()
        self.settle()
        result = run(RECORDS, "--payload", self.payload, "--out-dir", self.out,
                     env=dict(CLEAN_ENV, SOURCE_DATE_EPOCH="1700000000"))
        self.assertEqual(result.returncode, 0, result.stderr)
        (_, record), = rc_records(self.out)
        self.assertEqual(record[10:18], le(FILETIME_1970 + 1_700_000_000 * 10_000_000, 8))

    def test_new_file_is_seen(self):
        put(os.path.join(self.payload, "a"), b"a")
        self.records()
        self.settle()
        put(os.path.join(self.payload, "sub", "b"), b"b")
        self.assertEqual([record_path(r) for _, r in self.records()], [b".\\a", b"sub\\b"])


class DemoPayload(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="demo-payload-tests-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.program = os.path.join(self.dir, "program.exe")
        put(self.program, b"MZ" + bytes(range(256)) * 700)

    def make(self, out, program=None):
        result = run(DEMO, "--program", program or self.program, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)

    def tree(self, root):
        files = {}
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                files[os.path.relpath(path, root)] = read(path)
        return files

    def test_shape_of_the_archive(self):
        out = os.path.join(self.dir, "demo")
        self.make(out)
        records_out = os.path.join(self.dir, "records")
        result = run(RECORDS, "--payload", out, "--out-dir", records_out)
        self.assertEqual(result.returncode, 0, result.stderr)
        paths = [record_path(r) for _, r in rc_records(records_out)]
        contents = [r[24 + len(record_path(r)):] for _, r in rc_records(records_out)]

        self.assertEqual(len(paths), 71)
        self.assertEqual(sum(map(len, contents)), 5_387_831)
        self.assertEqual(max(map(len, paths)), 41)
        version = b"2.4.1739.5352\\"
        direct = [p for p in paths if p.startswith(version) and p.count(b"\\") == 1]
        self.assertEqual(sorted(p.rsplit(b".", 1)[1] for p in direct), [b"dll"] * 3 + [b"exe"] * 3)
        html = [p.rsplit(b".", 1)[1] for p in paths if p.startswith(version + b"HTML\\")]
        self.assertEqual({e: html.count(e) for e in set(html)},
                         {b"html": 9, b"gif": 23, b"png": 1, b"css": 1, b"js": 1})
        languages = sorted(p.split(b"\\")[1] for p in paths if p.endswith(b".mui"))
        self.assertEqual(languages, sorted(
            b"bg cs da de el en en-gb es fi fr hr hu it ja ko nl no pl pt-br ro ru sk sv th "
            b"tr zh-cn zh-tw".split()))
        top = [p for p in paths if p.startswith(b".\\")]
        self.assertEqual(len(top), 3)
        program = read(self.program)
        by_path = dict(zip(paths, contents))
        self.assertEqual(by_path[b".\\TarvikUpdater.exe"], program)
        self.assertEqual(by_path[version + b"TarvikUpdaterSetup.exe"], program)
        self.assertEqual(sum(c == program for c in contents), 2)

    def test_deterministic_and_idempotent(self):
        first, second = os.path.join(self.dir, "first"), os.path.join(self.dir, "second")
        self.make(first)
        self.make(second)
        self.assertEqual(self.tree(first), self.tree(second))

        stamps = {p: os.stat(os.path.join(first, p)).st_mtime_ns for p in self.tree(first)}
        put(os.path.join(first, "left-over.txt"), b"from an earlier run")
        self.make(first)
        self.assertEqual({p: os.stat(os.path.join(first, p)).st_mtime_ns
                          for p in self.tree(first)}, stamps)

    def test_a_new_program_changes_only_its_two_copies(self):
        out = os.path.join(self.dir, "demo")
        self.make(out)
        before = self.tree(out)
        other = os.path.join(self.dir, "other.exe")
        put(other, b"MZ" + bytes(reversed(range(256))) * 900)
        self.make(out, other)
        after = self.tree(out)
        self.assertEqual(sum(map(len, after.values())), 5_387_831)
        changed = sorted(p for p in after if after[p] != before[p])
        self.assertIn(os.path.join("2.4.1739.5352", "TarvikUpdaterSetup.exe"), changed)
        self.assertIn("TarvikUpdater.exe", changed)

    def test_refuses_to_clear_a_folder_that_is_not_a_demo_payload(self):
        out = os.path.join(self.dir, "precious")
        put(os.path.join(out, "thesis.tex"), b"years of work")
        result = run(DEMO, "--program", self.program, "--out", out)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(read(os.path.join(out, "thesis.tex")), b"years of work")

    def test_program_too_large_for_the_totals(self):
        put(self.program, bytes(2_700_000))
        result = run(DEMO, "--program", self.program, "--out", os.path.join(self.dir, "demo"))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("program", result.stderr)


if __name__ == "__main__":
    unittest.main()
