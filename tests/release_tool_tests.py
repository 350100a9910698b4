#!/usr/bin/env python3
"""Tests of tools/installer-tag on really signed images.

    release_tool_tests.py IMAGE [unittest options]

IMAGE is any built 32-bit image; it is signed here with a throw-away key.
"""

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tag_fixtures as signing  # noqa: E402

IMAGE = None
scratch = None
key = cert = signed = None

# Characters of tag the installer's command lines leave room for, worked out here by
# hand rather than taken from the tool. The tightest is the trampoline step's,
# "-trampoline -t "<work folder>" -extra <tag> -minimum_ui", at most 2,082 characters,
# with the longest work folder a run gets that far with: 222 characters, since the
# setup program's path (that folder and "\2.4.1739.5352\TarvikUpdaterSetup.exe")
# must stay within 259. 2,082 - 37 - 222 = 1,823. (The setup program's
# "-install -hidden -extra <tag>" leaves 2,058, the updater's after a declined
# elevation 2,051.)
TAG_LIMIT = 1823
# The longest tag, as stored, that the tool accepts: each "%74" reaches the setup
# program as one "t".
LONGEST_STORED_TAG = "{ESC}" + "%74" * TAG_LIMIT


def setUpModule():
    global scratch, key, cert, signed
    scratch = tempfile.mkdtemp(prefix="installer-tag-tests-")
    key, cert = signing.make_signer(scratch)
    signed = os.path.join(scratch, "signed.exe")
    signing.sign(IMAGE, signed, key, cert)


def tearDownModule():
    shutil.rmtree(scratch, ignore_errors=True)


def read(path):
    with open(path, "rb") as source:
        return source.read()


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


NO_BRAND = object()


def shown(stored, received, arguments=None, brand=NO_BRAND):
    """What "show" prints for a tag: as stored, what the setup program receives, the
    arguments it reads from that (by default the received text alone, for a tag that
    is one argument as it stands) and the brand the pings carry (by default none)."""
    lines = ["stored tag: %s" % stored]
    if received:
        if arguments is None:
            arguments = [received]
        lines.append("setup program receives: -extra %s" % received)
        lines.append("arguments after -extra, by the Windows command-line rules: %d"
                     % len(arguments))
        lines += ["    [%s]" % argument for argument in arguments]
    else:
        lines.append('setup program receives: no "-extra" (the tag is empty)')
    if brand is NO_BRAND:
        lines.append('pings\' brand: none (no "brand=" in the tag)')
    else:
        lines.append("pings' brand: %s" % (brand or "(empty)"))
    return "\n".join(lines) + "\n"


def show_json(path, encoding=None):
    """show --json's status and object."""
    command = [sys.executable, signing.TOOL, "show", "--json", path]
    if encoding is not None:
        command += ["--encoding", encoding]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode, json.loads(result.stdout.decode("utf-8"))


def show(path, encoding=None):
    command = [sys.executable, signing.TOOL, "show", path]
    if encoding is not None:
        command += ["--encoding", encoding]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def tool(*arguments):
    return subprocess.run([sys.executable, signing.TOOL] + list(arguments),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def suggested_tags(message):
    """The tags a refusal offers instead, in order: its lines "    --tag TAG", with TAG
    quoted for a POSIX shell."""
    return [shlex.split(line)[1] for line in message.splitlines()
            if line.startswith("    --tag ")]


# What "stamp" prints after the tag lines, for each encoding the tests use.
ENCODING_LINES = {
    None: "encoding: ascii (read the same by every ANSI code page)\n",
    "cp1251": "encoding: cp1251 (ANSI code page 1251, Cyrillic)\n",
    "cp932": "encoding: cp932 (ANSI code page 932, Japanese)\n",
}


class Layout:
    """The fields the installer reads, decoded independently of the tool."""

    def __init__(self, data):
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        self.entry, self.table_size = struct.unpack_from("<II", data, self.pe + 0x98)
        self.entry_length = struct.unpack_from("<I", data, self.entry)[0]
        self.der_length = struct.unpack_from(">H", data, self.entry + 10)[0]
        # The first multiple of 8 at or after the DER data's end.
        self.block = self.entry + (12 + self.der_length + 7) // 8 * 8


class ReleaseToolTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=scratch)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def stamped(self, tag, source=None, **options):
        out = self.path("stamped-%d.exe" % len(os.listdir(self.folder)))
        result = signing.stamp(source or signed, tag, out=out, **options)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return out

    def assertVerifies(self, path):
        result = signing.verify(path, cert)
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())

    def test_block_lies_after_the_der_data_and_the_lengths_cover_it(self):
        before = read(signed)
        original = Layout(before)
        for tag in [b"brand=QRST&x=1", b"a", b"exactly8", LONGEST_STORED_TAG.encode()]:
            with self.subTest(length=len(tag)):
                after = read(self.stamped(tag.decode()))
                layout = Layout(after)
                self.assertEqual(layout.entry, original.entry)
                size_field = original.pe + 0x9C
                checksum_field = original.pe + 0x58
                # Only the checksum and the directory's Size change before the table.
                self.assertEqual(after[:checksum_field], before[:checksum_field])
                self.assertEqual(after[checksum_field + 4:size_field],
                                 before[checksum_field + 4:size_field])
                self.assertEqual(after[size_field + 4:original.entry],
                                 before[size_field + 4:original.entry])
                # Revision, type and the DER data are untouched.
                der_end = original.entry + 12 + original.der_length
                self.assertEqual(after[original.entry + 4:der_end],
                                 before[original.entry + 4:der_end])
                self.assertEqual(after[der_end:layout.block], bytes(layout.block - der_end))
                block = b"Tvak" + struct.pack(">H", len(tag)) + tag
                self.assertEqual(after[layout.block:layout.block + len(block)], block)
                end = layout.block + len(block)
                padded_end = original.entry + (end - original.entry + 7) // 8 * 8
                self.assertEqual(after[end:], bytes(padded_end - end))
                self.assertEqual(len(after), padded_end)
                self.assertEqual(layout.entry_length, len(after) - layout.entry)
                self.assertEqual(layout.table_size, len(after) - layout.entry)

    def test_signature_still_verifies_after_stamping(self):
        self.assertVerifies(signed)
        for tag in ["brand=QRST&x=1", "", LONGEST_STORED_TAG]:
            with self.subTest(length=len(tag)):
                self.assertVerifies(self.stamped(tag))

    def test_verification_notices_a_changed_byte_outside_the_table(self):
        # Without this, a verifier that accepts anything would make the test above
        # pass for a tool that damages the image.
        data = bytearray(read(self.stamped("brand=QRST")))
        data[Layout(data).entry // 2] ^= 0x01
        write(self.path("tampered.exe"), data)
        self.assertNotEqual(signing.verify(self.path("tampered.exe"), cert).returncode, 0)

    def test_restamping_replaces_the_tag_as_if_stamped_once(self):
        for first, second in [("x" * 300, "brand=S"), ("brand=S", "x" * 300),
                              ("brand=S", ""), ("", "brand=S")]:
            with self.subTest(first=first[:10], second=second[:10]):
                twice = self.stamped(second, source=self.stamped(first))
                once = self.stamped(second)
                self.assertEqual(read(twice), read(once))
                self.assertVerifies(twice)

    def test_stamps_in_place_without_out(self):
        target = self.path("in-place.exe")
        shutil.copyfile(signed, target)
        os.chmod(target, 0o751)
        result = signing.stamp(target, "brand=INPL")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(read(target), read(self.stamped("brand=INPL")))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o751)
        # No temporary file is left beside the image.
        self.assertEqual(sorted(os.listdir(self.folder)), ["in-place.exe", "stamped-1.exe"])

    def test_out_leaves_the_input_alone(self):
        before = read(signed)
        self.stamped("brand=OUT")
        self.assertEqual(read(signed), before)

    def assertRefused(self, path, tag, encoding, words):
        """Stamping tag into path, to --out and in place, fails with status 1 and a
        message that holds each of words, and writes nothing. In place it stamps a copy,
        so that a tag let through spoils no other case. Returns the message."""
        before = read(path)
        out = self.path("out.exe")
        in_place = self.path("in-place-" + os.path.basename(path))
        for leftover in (out, in_place):
            if os.path.exists(leftover):
                os.unlink(leftover)
        result = signing.stamp(path, tag, out=out, encoding=encoding)
        self.assertEqual(result.returncode, 1, result.stdout.decode())
        self.assertEqual(result.stdout, b"")
        message = result.stderr.decode()
        for word in words:
            self.assertIn(word, message)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(read(path), before)
        shutil.copyfile(path, in_place)
        result = signing.stamp(in_place, tag, encoding=encoding)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), message.replace(path, in_place))
        self.assertEqual(read(in_place), before)
        os.unlink(in_place)
        return message

    def test_refusals_leave_every_file_untouched(self):
        data = read(signed)
        layout = Layout(data)
        pe32_plus = bytearray(data)
        struct.pack_into("<H", pe32_plus, layout.pe + 24, 0x20B)
        second_entry = bytearray(data + bytes(16))
        struct.pack_into("<I", second_entry, layout.pe + 0x9C, layout.table_size + 16)
        files = {
            "unsigned.exe": read(IMAGE),
            "signed.exe": data,
            "trailing.exe": data + b"appended",
            "pe32plus.exe": bytes(pe32_plus),
            "two-entries.exe": bytes(second_entry),
            "text.exe": b"not an image at all" * 10,
        }
        cases = [
            ("unsigned.exe", "brand=A", None, "not signed"),
            ("trailing.exe", "brand=A", None, "does not end the file"),
            ("pe32plus.exe", "brand=A", None, "PE32"),
            ("two-entries.exe", "brand=A", None, "more than the first entry"),
            ("text.exe", "brand=A", None, "not a Windows executable"),
            ("signed.exe", "x" * 0x10000, None, "at most %d characters" % TAG_LIMIT),
            ("signed.exe", "brand=\u00e9", None, "cannot be written in ascii"),
            # UTF-16 would put zero bytes in the text; no code page the installer reads
            # with is UTF-16, so it is refused before that.
            ("signed.exe", "ab", "utf-16-le", "no ANSI code page"),
            ("signed.exe", "{ESC}brand=A%00B", None, '"%00"'),
            ("signed.exe", "ab", "no-such-codec", "unknown encoding"),
        ]
        for name, content in files.items():
            write(self.path(name), content)
        for name, tag, encoding, message in cases:
            with self.subTest(file=name, message=message):
                self.assertRefused(self.path(name), tag, encoding, [message])
                self.assertEqual(read(self.path(name)), files[name])
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(files))

    def test_tags_that_would_break_the_command_lines_are_refused(self):
        cases = [
            # (tag, key words of the message)
            ('brand=ACME"', ["a double quote", "swallows the switches",
                             '-extra brand=ACME" -hidden', '"-hidden"']),
            ("brand=A B", ["a space outside double quotes", "-extra brand=A B -hidden",
                           "2 arguments", "    [brand=A]\n    [B]\n",
                           "--several-arguments"]),
            # The spaces around a text are dropped by the programs, so the text is not
            # what they receive either.
            (" brand=A", ["a space outside double quotes", "1 argument", "    [brand=A]\n"]),
            ("brand=A\nB", ["a control character", "\\x0a", "{ESC}"]),
            ("brand=A\tB", ["a control character", "\\x09"]),
            ("brand=A\x1fB", ["a control character"]),
            ("brand=A\r", ["a control character", "\\x0d", "line end"]),
            ('a b"c\x01', ["a control character"]),
            (" ", ["only spaces", "--tag ''"]),
            ("   ", ["only spaces"]),
            # Spaces in the escaped form reach the programs as spaces all the same.
            ("{ESC}%20%20", ['only spaces after the "{ESC}" unescape']),
            ("{ESC}brand=ACME%20Corp&lang=en",
             ['after the "{ESC}" unescape holds a space', "    [brand=ACME]\n    [Corp&lang=en]"]),
            ("{ESC}%09", ['only spaces after the "{ESC}" unescape']),
            ("{ESC}%22a", ['after the "{ESC}" unescape holds a double quote',
                           "swallows the switches"]),
            # The readers disagree on a quote right after a closing one.
            ('"a""b"', ["two double quotes in a row", "CommandLineToArgvW"]),
            ('a"b"""', ["two double quotes in a row"]),
            ("{esc}%41", ['begins with "{esc}"', "case-sensitive", "literally"]),
            ("{Esc}brand=A", ['begins with "{Esc}"', "case-sensitive"]),
            ("{eSC}", ['begins with "{eSC}"', "case-sensitive"]),
        ]
        for tag, words in cases:
            with self.subTest(tag=tag):
                self.assertRefused(signed, tag, None, words)
        self.assertEqual(os.listdir(self.folder), [])

    def test_tags_the_programs_read_as_one_argument_are_taken(self):
        # (tag, the one argument the setup program reads from it by the Windows rules)
        cases = [
            ('"company=ACME Corp&lang=en"', "company=ACME Corp&lang=en"),
            ('company="ACME Corp"&lang=en', "company=ACME Corp&lang=en"),
            ('a\\"b', 'a"b'),
            # Backslashes are themselves unless a double quote follows them.
            ("C:\\dir\\", "C:\\dir\\"),
            ('"C:\\my dir\\\\"', "C:\\my dir\\"),
            ('"say \\"hi\\""', 'say "hi"'),
            ('a\\\\\\"b', 'a\\"b'),
            ('""', ""),
            ("{ESC}%22a%20b%22", "a b"),
            # Control characters are taken in the escaped form, which says they are meant.
            ("{ESC}a%0Ab", "a\nb"),
        ]
        for tag, argument in cases:
            with self.subTest(tag=tag):
                out = self.stamped(tag)
                status, report = show_json(out)
                self.assertEqual(status, 0)
                self.assertEqual(report["tag"]["arguments"], [argument])
                self.assertEqual(report["problems"], [])
                self.assertVerifies(out)

    def test_several_arguments_are_taken_only_when_asked_for(self):
        message = self.assertRefused(signed, "a=1 b=2", None,
                                     ["2 arguments", "    [a=1]\n    [b=2]\n",
                                      "--several-arguments"])
        self.assertEqual(suggested_tags(message), ['"a=1 b=2"'])
        out = self.path("several.exe")
        result = signing.stamp(signed, "a=1 b=2", out=out, options=["--several-arguments"])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode(), "stamped: %s\n" % out +
                         shown("a=1 b=2", "a=1 b=2", ["a=1", "b=2"]) + ENCODING_LINES[None])
        self.assertEqual(result.stderr, b"")
        # Balanced quotes stay a rule: they would swallow the switches all the same.
        self.assertRefused(signed, 'a=1 "b=2', None, ["swallows the switches"])
        result = signing.stamp(signed, 'a=1 "b=2', out=out, options=["--several-arguments"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("swallows the switches", result.stderr.decode())
        # show says it as a warning: an earlier stamp may not have meant it.
        result = show(self.path("several.exe"))
        self.assertEqual(result.returncode, 0)
        self.assertIn("2 arguments", result.stderr.decode())

    def test_the_suggested_form_reaches_the_setup_program_as_one_argument(self):
        cases = [
            # (refused tag, encoding, the one argument the setup program reads from each
            # form the refusal suggests, whether that form needs the "{ESC}" prefix)
            ('brand=ACME"', None, ['brand=ACME"'], False),
            ("a b", None, ["a b"], False),
            ('"a b', None, ['"a b'], False),
            ('"a""b"', None, ['"a""b"'], False),
            ("brand=ACME Corp&lang=en", None, ["brand=ACME Corp&lang=en"], False),
            ("{ESC}brand=ACME%20Corp&lang=en", None, ["brand=ACME Corp&lang=en"], False),
            # Backslashes before a quote, or before the closing one, are doubled.
            ("a\\ b\\", None, ["a\\ b\\"], False),
            ('x\\"y z', None, ['x\\"y z'], False),
            ("{ESC}a%20b%22", None, ['a b"'], False),
            ("brand=A\nB\r", None, ["brand=A\nB\r"], True),
            ("a\tb", None, ["a\tb"], True),
            # A "%" that is no escape in a plain tag must stay one in the escaped form.
            ("x=%41 y%2\x01", None, ["x=%41 y%2\x01"], True),
            ("x=%41 y%2", None, ["x=%41 y%2"], False),
            # The prefix further in is text like any other.
            (" {ESC}%41", None, [" {ESC}%41"], False),
            # Characters beyond ASCII go through the code page as they are.
            ("brand=\u0416 \u0416", "cp1251", ["brand=\u0416 \u0416"], False),
            ('\u3042"\u3042', "cp932", ['\u3042"\u3042'], False),
            # In another case the prefix gets two forms: the escapes meant, and the text.
            ("{esc}%41 b", None, ["A b", "{esc}%41 b"], False),
        ]
        for tag, encoding, arguments, escaped in cases:
            with self.subTest(tag=tag):
                message = self.assertRefused(signed, tag, encoding, [])
                suggested = suggested_tags(message)
                self.assertEqual(len(suggested), len(arguments), message)
                for form, expected in zip(suggested, arguments):
                    self.assertEqual(form.startswith("{ESC}"), escaped, form)
                    out = self.path("suggested.exe")
                    result = signing.stamp(signed, form, out=out, encoding=encoding)
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    status, report = show_json(out, encoding=encoding)
                    self.assertEqual(status, 0)
                    self.assertEqual(report["tag"]["arguments"], [expected])
                    os.unlink(out)
        # The quoted form, exactly as a distributor would read it in the message.
        message = self.assertRefused(signed, "brand=ACME Corp&lang=en", None, [])
        self.assertIn("\n    --tag '\"brand=ACME Corp&lang=en\"'", message)

    def test_stamp_prints_what_it_stamped(self):
        in_place = self.path("in-place.exe")
        shutil.copyfile(signed, in_place)
        cases = [
            # (tag, encoding, --out, what the setup program receives, the arguments it
            # reads from that, the pings' brand, a warning about the brand)
            ("brand=QRST&x=1", None, True, "brand=QRST&x=1", None, "QRST", None),
            ("brand=\u0416", "cp1251", True, "brand=\u0416", None, "",
             'the pings will carry an empty brand, not "\u0416"'),
            ("{ESC}%22a%20b%22", None, True, '"a b"', ["a b"], NO_BRAND, None),
            ('"brand=ACME Corp&lang=en"', None, True, '"brand=ACME Corp&lang=en"',
             ["brand=ACME Corp&lang=en"], "ACME",
             'the pings will carry the brand "ACME", not "ACME Corp"'),
            ("", None, True, None, None, NO_BRAND, None),
            ("brand=INPL", None, False, "brand=INPL", None, "INPL", None),
        ]
        for tag, encoding, to_out, received, arguments, brand, warning in cases:
            with self.subTest(tag=tag):
                out = self.path("out.exe") if to_out else None
                result = signing.stamp(in_place if out is None else signed, tag, out=out,
                                       encoding=encoding)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout.decode("utf-8"),
                                 "stamped: %s\n" % (out or in_place) +
                                 shown(tag, received, arguments, brand) +
                                 ENCODING_LINES[encoding])
                if warning is None:
                    self.assertEqual(result.stderr, b"")
                else:
                    self.assertIn(warning, result.stderr.decode("utf-8"))

    def test_encoding_must_be_an_ansi_code_page(self):
        refused = ["utf-8", "utf8", "UTF-8", "cp65001", "utf-16", "utf-16-le", "latin-1",
                   "iso8859-15", "shift_jis", "euc_kr", "big5", "gb2312", "cp437", "koi8_r"]
        # Aliases count by the codec they name; "cp936" is Python's "gbk".
        accepted = ["ascii", "us-ascii", "cp874", "cp932", "ms932", "cp936", "gbk", "cp949",
                    "cp950", "windows-1250", "cp1252", "1252", "CP1258"]
        stamped = self.stamped("brand=A")
        for encoding in refused:
            with self.subTest(refused=encoding):
                self.assertRefused(signed, "brand=A", encoding,
                                   ["--encoding %s" % encoding, "no ANSI code page",
                                    "cp932, cp936", "cp1250 to cp1258"])
                result = show(stamped, encoding=encoding)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertIn("no ANSI code page", result.stderr.decode())
        for encoding in accepted:
            with self.subTest(accepted=encoding):
                out = self.stamped("brand=A", encoding=encoding)
                self.assertEqual(read(out), read(stamped))
                result = show(stamped, encoding=encoding)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout.decode(), shown("brand=A", "brand=A", brand="A"))

    def test_a_signature_too_large_for_a_tag_is_refused_in_words(self):
        # A real signature past 64 KB: an additional certificate that carries a long
        # comment makes the chain large, as a long chain of real certificates does.
        bulky_key = os.path.join(self.folder, "bulky.key")
        bulky = os.path.join(self.folder, "bulky.pem")
        signing.run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    bulky_key, "-out", bulky, "-days", "2", "-subj", "/CN=Bulky chain",
                    "-addext", "nsComment=" + "x" * 70000)
        large = os.path.join(self.folder, "large.exe")
        signing.run("osslsigncode", "sign", "-certs", cert, "-key", key, "-ac", bulky,
                    "-in", IMAGE, "-out", large)
        layout = Layout(read(large))
        self.assertEqual(read(large)[layout.entry + 8:layout.entry + 10], b"\x30\x83")
        self.assertVerifies(large)
        # The longest DER length form, on a signature made by hand.
        longest = bytearray(read(signed))
        longest[Layout(longest).entry + 8:Layout(longest).entry + 14] = \
            b"\x30\x84\x00\x01\x00\x00"
        write(self.path("longest.exe"), longest)
        for path, size in [(large, None), (self.path("longest.exe"), "65,542 bytes")]:
            with self.subTest(os.path.basename(path)):
                words = ["signature", "certificate chain", "too large for a tag",
                         "shorter certificate chain", "additional certificates"]
                message = self.assertRefused(path, "brand=A", None, words + [size or "bytes"])
                self.assertNotIn("30 83", message)
                self.assertNotIn("30 84", message)
                result = show(path)
                self.assertEqual(result.returncode, 1)
                self.assertIn("no tag", result.stderr.decode())
                self.assertIn("too large for a tag", result.stderr.decode())

    def test_help_prints_usage_and_options_and_succeeds(self):
        cases = [
            # (arguments, what the help names)
            (["--help"], ["usage: installer-tag", "stamp", "show", "remove", "{ESC}",
                          "double quotes", "brand=", "Exit status", "130"]),
            (["-h"], ["usage: installer-tag", "stamp", "show"]),
            (["stamp", "--help"], ["usage: installer-tag stamp", "--tag TEXT",
                                   "--encoding ENC", "--out OUT", "cp1250 to cp1258",
                                   "--several-arguments"]),
            (["stamp", "-h"], ["usage: installer-tag stamp", "--tag TEXT"]),
            (["show", "--help"], ["usage: installer-tag show", "--encoding ENC"]),
            (["show", "-h"], ["usage: installer-tag show"]),
            (["show", "--help"], ["--json", "schema 1"]),
            (["remove", "--help"], ["usage: installer-tag remove", "--out OUT", "checksum"]),
        ]
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                result = tool(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stderr, b"")
                # argparse wraps to the terminal's width.
                text = " ".join(result.stdout.decode().split())
                for word in words:
                    self.assertIn(word, text)
                # The binary layout is for whoever maintains the tool, not its users.
                self.assertNotIn("dwLength", text)
                self.assertNotIn("Tvak", text)
        # Without a command it is a usage error, not help.
        result = tool()
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage: installer-tag", result.stderr.decode())

    def test_encoding_chooses_the_bytes_of_the_text(self):
        stamped = self.stamped("brand=\u0416", encoding="cp1251")
        data = read(stamped)
        block = Layout(data).block
        self.assertEqual(data[block:block + 13], b"Tvak\x00\x07brand=\xc6")
        result = show(stamped, encoding="cp1251")
        self.assertEqual(result.stdout.decode("utf-8"),
                         shown("brand=\u0416", "brand=\u0416", brand=""))

    def test_show_prints_the_tag_or_says_there_is_none(self):
        cases = [
            (self.stamped("brand=QRST&x=1"), 0,
             shown("brand=QRST&x=1", "brand=QRST&x=1", brand="QRST")),
            (self.stamped(""), 0, shown("", None)),
            (self.stamped(LONGEST_STORED_TAG), 0, shown(LONGEST_STORED_TAG, "t" * TAG_LIMIT)),
            (signed, 1, ""),
            (IMAGE, 1, ""),
        ]
        for path, status, output in cases:
            with self.subTest(path=os.path.basename(path)):
                result = show(path)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout.decode(), output)
                if status == 1:
                    self.assertIn("no tag", result.stderr.decode())
                else:
                    self.assertEqual(result.stderr, b"")

    def crafted(self, block, at=None):
        """The signed image with block written at offset at (the tag block's place
        by default) and the certificate table's size covering it."""
        data = read(signed)
        layout = Layout(data)
        at = layout.block if at is None else at
        image = bytearray(data[:at].ljust(at, b"\0") + block)
        struct.pack_into("<I", image, layout.pe + 0x9C, len(image) - layout.entry)
        return bytes(image)

    def test_show_reads_blocks_the_way_the_installer_does(self):
        layout = Layout(read(signed))
        der_end = layout.entry + 12 + layout.der_length
        crafted = self.crafted

        cases = [
            ("n form", crafted(b"Tvak\x00\x05abc=1"), shown("abc=1", "abc=1")),
            ("m form", crafted(b"Tvak\x00\x00\x00\x05abc=1"), shown("abc=1", "abc=1")),
            ("zero byte ends the text", crafted(b"Tvak\x00\x05ab\x00=1"), shown("ab", "ab")),
            ("both lengths 0", crafted(b"Tvak\x00\x00\x00\x00"), shown("", None)),
            ("block past the boundary", crafted(b"Tvak\x00\x01a", at=layout.block + 4), None),
            ("n past the end", crafted(b"Tvak\x00\x06abc=1"), None),
            ("m past the end", crafted(b"Tvak\x00\x00\x00\x06abc=1"), None),
            ("m cut off", crafted(b"Tvak\x00\x00\x00"), None),
        ]
        if der_end != layout.block:
            cases.append(("block right at the DER end", crafted(b"Tvak\x00\x01a", at=der_end),
                          None))
        for name, image, output in cases:
            with self.subTest(name):
                write(self.path("crafted.exe"), image)
                result = show(self.path("crafted.exe"))
                if output is None:
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                else:
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    self.assertEqual(result.stdout.decode(), output)

    def test_tag_longer_than_the_command_lines_hold_is_refused(self):
        # Counted as the setup program receives it: characters of the code page's text,
        # after the "{ESC}" unescape.
        cases = [
            # (what, tag, encoding, characters received)
            ("plain", "t" * TAG_LIMIT, None, TAG_LIMIT),
            ("plain, one more", "t" * (TAG_LIMIT + 1), None, TAG_LIMIT + 1),
            ("an escape is one character", "{ESC}" + "%74" * TAG_LIMIT, None, TAG_LIMIT),
            ("escapes, one more", "{ESC}" + "%74" * (TAG_LIMIT + 1), None, TAG_LIMIT + 1),
            ("two bytes a character", "\u3042" * TAG_LIMIT, "cp932", TAG_LIMIT),
            ("two bytes a character, one more", "\u3042" * (TAG_LIMIT + 1), "cp932",
             TAG_LIMIT + 1),
            # What an escape gives is not unescaped again: "%2574" reaches it as "%74".
            ("unescaped once", "{ESC}" + "%2574" * 607 + "tt", None, 1823),
            ("unescaped once, one more", "{ESC}" + "%2574" * 607 + "ttt", None, 1824),
        ]
        for what, tag, encoding, length in cases:
            with self.subTest(what):
                out = self.path("out.exe")
                result = signing.stamp(signed, tag, out=out, encoding=encoding)
                if length <= TAG_LIMIT:
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    os.unlink(out)
                else:
                    self.assertEqual(result.returncode, 1)
                    message = result.stderr.decode()
                    self.assertIn("is %d characters long" % length, message)
                    self.assertIn("at most %d characters of tag" % TAG_LIMIT, message)
                    self.assertFalse(os.path.exists(out))

    def test_the_limit_follows_the_version_the_image_names(self):
        # The work folder may be as long as the setup program's path, the folder and
        # "\\VERSION\\TarvikUpdaterSetup.exe", allows: "1.0.0.0" is 6 characters
        # shorter than "2.4.1739.5352", so the trampoline's string keeps 6 fewer for
        # the tag. The image's settings are replaced here as a pack would write them.
        tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
        sys.path.insert(0, tools)
        import pack_installer
        import pe_resources
        data = read(IMAGE)
        tree = pe_resources.read_resources(pe_resources.PeImage(data))
        # The payload stays as it is, and with it the settings' checksum of it.
        old_settings = tree.types[pe_resources.RT_RCDATA][1000][0].content()
        records_crc, record_count = struct.unpack_from("<II", old_settings, 12)
        settings = pack_installer.settings_resource("stats.example.com", "1.0.0.0",
                                                    records_crc, record_count)
        tree.set(pe_resources.RT_RCDATA, 1000, 0, pe_resources.Resource(settings))
        short = self.path("short.exe")
        write(short, pe_resources.rewritten(data, tree))
        short_signed = self.path("short-signed.exe")
        signing.sign(short, short_signed, key, cert)
        limit = TAG_LIMIT - 6
        for length, accepted in ((limit, True), (limit + 1, False)):
            with self.subTest(length):
                out = self.path("out.exe")
                result = signing.stamp(short_signed, "t" * length, out=out)
                self.assertEqual(result.returncode, 0 if accepted else 1, result.stderr.decode())
                if not accepted:
                    self.assertIn("at most %d characters of tag" % limit, result.stderr.decode())
                self.assertEqual(os.path.exists(out), accepted)
                if accepted:
                    os.unlink(out)

    def test_show_says_what_the_setup_program_receives(self):
        cases = [
            # (tag as stamped, as "show" prints it, what the setup program receives
            # after "-extra" as "show" prints it, the arguments it reads from that
            # (None: that text alone), the pings' brand, what show warns of)
            ("{ESC}a%20b", "{ESC}a%20b", "a b", ["a", "b"], NO_BRAND, "as 2 arguments"),
            ("{ESC}x%3D1%26brand%3DQRST", "{ESC}x%3D1%26brand%3DQRST", "x=1&brand=QRST",
             None, "QRST", None),
            ("{ESC}%4a%4A", "{ESC}%4a%4A", "JJ", None, NO_BRAND, None),
            ("{ESC}%2541", "{ESC}%2541", "%41", None, NO_BRAND, None),
            ("{ESC}%%41", "{ESC}%%41", "%A", None, NO_BRAND, None),
            ("{ESC}%4", "{ESC}%4", "%4", None, NO_BRAND, None),
            ("{ESC}%g1%1g", "{ESC}%g1%1g", "%g1%1g", None, NO_BRAND, None),
            # One character per escape, whatever the bytes would mean together.
            ("{ESC}%C3%A9", "{ESC}%C3%A9", "\u00c3\u00a9", None, NO_BRAND, None),
            # Control characters are shown escaped.
            ("{ESC}a%0Ab%7F", "{ESC}a%0Ab%7F", "a\\x0ab\\x7f", None, NO_BRAND, None),
            # A tab separates arguments as a space does.
            ("a\tb", "a\\x09b", "a\\x09b", ["a", "b"], NO_BRAND, "as 2 arguments"),
            # The prefix is case-sensitive and must come first.
            ("{esc}%41", "{esc}%41", "{esc}%41", None, NO_BRAND, 'begins with "{esc}"'),
            (" {ESC}%41", " {ESC}%41", " {ESC}%41", ["{ESC}%41"], NO_BRAND,
             "spaces or tabs around"),
            ("a%20b", "a%20b", "a%20b", None, NO_BRAND, None),
            ("{ESC}", "{ESC}", None, None, NO_BRAND, None),
            ('brand="x', 'brand="x', 'brand="x', ["brand=x"], "", "not balanced"),
            ("brand=Smith%26Sons", "brand=Smith%26Sons", "brand=Smith%26Sons", None, "Smith",
             'the pings will carry the brand "Smith", not "Smith%26Sons"'),
        ]
        # "stamp" refuses these; an earlier tool or another stamper could have written
        # them, so they are written by hand.
        refused = {"a\tb", "{esc}%41", " {ESC}%41", "{ESC}a%20b", 'brand="x'}
        for tag, stored, received, arguments, brand, warning in cases:
            with self.subTest(tag):
                if tag in refused:
                    image = self.path("crafted.exe")
                    write(image, self.crafted(b"Tvak" + struct.pack(">H", len(tag)) +
                                              tag.encode()))
                else:
                    image = self.stamped(tag)
                result = show(image)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout.decode(),
                                 shown(stored, received, arguments, brand))
                if warning is None:
                    self.assertEqual(result.stderr, b"")
                else:
                    self.assertIn(warning, result.stderr.decode())
                    self.assertIn("warning", result.stderr.decode())

    def test_show_warns_of_a_tag_too_long_for_the_command_lines(self):
        # Stamped by hand, as an earlier tool or another stamper could have done.
        cases = [
            # (tag, characters the setup program receives)
            (b"t" * TAG_LIMIT, TAG_LIMIT),
            (b"t" * (TAG_LIMIT + 1), TAG_LIMIT + 1),
            (b"{ESC}" + b"%74" * (TAG_LIMIT + 1), TAG_LIMIT + 1),
            # The prefix is case-sensitive: after "{esc}" every escape counts in full.
            (b"{esc}" + b"%74" * 606, TAG_LIMIT),
            (b"{esc}" + b"%74" * 607, TAG_LIMIT + 3),
        ]
        for tag, length in cases:
            with self.subTest(tag=tag[:8], length=length):
                write(self.path("crafted.exe"),
                      self.crafted(b"Tvak" + struct.pack(">H", len(tag)) + tag))
                result = show(self.path("crafted.exe"))
                self.assertEqual(result.returncode, 0)
                self.assertIn("setup program receives: -extra ", result.stdout.decode())
                if length > TAG_LIMIT:
                    self.assertIn("%d characters" % length, result.stderr.decode())
                    self.assertIn("%d the installer" % TAG_LIMIT, result.stderr.decode())
                else:
                    self.assertNotIn("leave room", result.stderr.decode())


    # ---- The brand the pings carry ---------------------------------------------

    def test_stamp_and_show_say_when_the_pings_carry_another_brand(self):
        cases = [
            # (tag, the brand the pings carry as stamp and show print it, the brand as
            # written when a warning names it, None when none is due)
            ("brand=Smith%26Sons", "Smith", "Smith%26Sons"),
            ("brand=ExampleCorp_2026-x.y", "ExampleCorp_2026", "ExampleCorp_2026-x.y"),
            ('"brand=ACME Corp&lang=en"', "ACME", "ACME Corp"),
            ("{ESC}brand=Caf%E9", "Caf", "Caf\u00e9"),
            ("brand=ACME&lang=en", "ACME", None),
            ("lang=en&brand=Q_1", "Q_1", None),
            ("brand=", "(empty)", None),
            ("lang=en", 'none (no "brand=" in the tag)', None),
        ]
        for tag, pinged, written in cases:
            with self.subTest(tag=tag):
                out = self.path("brand.exe")
                stamped = signing.stamp(signed, tag, out=out)
                shown_tag = show(out)
                for result in (stamped, shown_tag):
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    self.assertIn("\npings' brand: %s\n" % pinged, result.stdout.decode())
                    message = result.stderr.decode("utf-8")
                    if written is None:
                        self.assertEqual(message, "")
                    else:
                        self.assertIn('warning: the pings will carry the brand "%s", not "%s"'
                                      % (pinged, written), message)
                        # The rule, so that the distributor can choose a brand that fits.
                        self.assertIn('letters A-Z and a-z, digits and "_"', message)
                        self.assertIn(out, message)
                status, report = show_json(out)
                self.assertEqual(status, 0)
                self.assertEqual([p["kind"] for p in report["problems"]],
                                 [] if written is None else ["brand"])
                os.unlink(out)

    # ---- The checksum, removing, JSON ----------------------------------------------

    def assertChecksumHolds(self, path):
        """osslsigncode's own reading: the checksum it finds is the one it computes, and
        the signature verifies."""
        result = signing.verify(path, cert)
        text = result.stdout.decode() + result.stderr.decode()
        self.assertEqual(result.returncode, 0, text)
        self.assertNotIn("invalid PE checksum", text)
        current = [line.split(":")[1].strip() for line in text.splitlines()
                   if line.startswith("Current PE checksum")]
        calculated = [line.split(":")[1].strip() for line in text.splitlines()
                      if line.startswith("Calculated PE checksum")]
        # osslsigncode prints both only when they differ; the file's one always.
        self.assertEqual(current, calculated, text)
        self.assertIn("PE checksum", text)

    def test_stamping_sets_the_pe_checksum(self):
        self.assertChecksumHolds(signed)
        for tag in ["brand=QRST&x=1", "", "abc", "x" * 301, LONGEST_STORED_TAG]:
            with self.subTest(length=len(tag)):
                out = self.stamped(tag)
                self.assertChecksumHolds(out)
                # Stamped again over a tag of another length, the sum is made anew.
                self.assertChecksumHolds(self.stamped("brand=AGAIN", source=out))

    def test_remove_gives_back_the_image_as_signed(self):
        for tag in ["brand=QRST&x=1", "", "x" * 301, LONGEST_STORED_TAG]:
            with self.subTest(length=len(tag)):
                stamped = self.stamped(tag)
                out = self.path("removed.exe")
                result = tool("remove", stamped, "--out", out)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stderr, b"")
                self.assertIn("written: %s\n" % out, result.stdout.decode())
                # Byte for byte what osslsigncode wrote: the table, its size in the
                # directory and the checksum as they were before any tag.
                self.assertEqual(read(out), read(signed))
                self.assertChecksumHolds(out)
                self.assertEqual(show(out).returncode, 1)
                os.unlink(out)
        # In place, keeping the file's mode; an image without a tag stays as it is.
        target = self.path("in-place.exe")
        shutil.copyfile(self.stamped("brand=GONE"), target)
        os.chmod(target, 0o751)
        result = tool("remove", target)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("removed tag: brand=GONE\n", result.stdout.decode())
        self.assertEqual(read(target), read(signed))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o751)
        result = tool("remove", target)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("held no tag", result.stdout.decode())
        self.assertEqual(read(target), read(signed))
        self.assertEqual(sorted(os.listdir(self.folder)), ["in-place.exe", "stamped-0.exe",
                                                            "stamped-1.exe", "stamped-2.exe",
                                                            "stamped-3.exe", "stamped-4.exe"])

    def test_remove_refuses_what_it_cannot_cut_back(self):
        data = read(signed)
        cases = [
            ("unsigned.exe", read(IMAGE), "not signed"),
            ("trailing.exe", data + b"appended", "does not end the file"),
            ("text.exe", b"not an image at all" * 10, "not a Windows executable"),
        ]
        for name, content, words in cases:
            with self.subTest(name):
                write(self.path(name), content)
                result = tool("remove", self.path(name))
                self.assertEqual(result.returncode, 1)
                self.assertIn(self.path(name), result.stderr.decode())
                self.assertIn(words, result.stderr.decode())
                self.assertEqual(read(self.path(name)), content)

    def test_show_json_is_one_object_whatever_the_file(self):
        tagged = self.stamped('"brand=ACME Corp&lang=en"')
        folder = self.path("a-folder")
        os.mkdir(folder)
        cases = [
            # (path, encoding, status, the tag object or None, problem kinds)
            (tagged, None, 0, {
                "stored": '"brand=ACME Corp&lang=en"', "escaped": False,
                "received": '"brand=ACME Corp&lang=en"',
                "arguments": ["brand=ACME Corp&lang=en"],
                "brand": {"written": "ACME Corp", "pinged": "ACME"},
                "length": 25, "limit": TAG_LIMIT}, ["brand"]),
            (self.stamped("{ESC}a%0Ab"), None, 0, {
                "stored": "{ESC}a%0Ab", "escaped": True, "received": "a\nb",
                "arguments": ["a\nb"], "brand": {"written": None, "pinged": None},
                "length": 3, "limit": TAG_LIMIT}, []),
            (self.stamped(""), None, 0, {
                "stored": "", "escaped": False, "received": "", "arguments": [],
                "brand": {"written": None, "pinged": None}, "length": 0,
                "limit": TAG_LIMIT}, []),
            (signed, None, 1, None, ["no-tag"]),
            (IMAGE, None, 1, None, ["no-tag"]),
            (self.path("missing.exe"), None, 1, None, ["unreadable"]),
            (folder, None, 1, None, ["unreadable"]),
            (tagged, "utf-8", 1, None, ["encoding"]),
        ]
        for path, encoding, status, tag, kinds in cases:
            with self.subTest(path=os.path.basename(path), encoding=encoding):
                command = [sys.executable, signing.TOOL, "show", "--json", path]
                if encoding:
                    command += ["--encoding", encoding]
                result = subprocess.run(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr, b"")
                report = json.loads(result.stdout.decode("utf-8"))
                self.assertEqual(report["schema"], 1)
                self.assertEqual(report["file"], path)
                self.assertEqual(report["tag"], tag)
                self.assertEqual([p["kind"] for p in report["problems"]], kinds)
                for problem in report["problems"]:
                    self.assertTrue(problem["message"])

    # ---- Files it reads and writes ---------------------------------------------------

    def test_outputs_that_are_no_place_for_a_file_are_refused(self):
        device = self.path("null-device")
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        folder = self.path("folder")
        os.mkdir(folder)
        missing = self.path(os.path.join("no-such-folder", "out.exe"))
        cases = [
            # (--out, words of the message, what the path must still be afterwards)
            (device, "a character device", stat.S_ISCHR),
            (fifo, "a FIFO", stat.S_ISFIFO),
            (folder, "a folder", stat.S_ISDIR),
            (missing, "does not exist", None),
        ]
        commands = [["stamp", "--tag", "brand=A", signed], ["remove", self.stamped("brand=A")]]
        before = sorted(os.listdir(self.folder))
        for out, words, kind in cases:
            for command in commands:
                with self.subTest(out=os.path.basename(out), command=command[0]):
                    # A FIFO held the tool up for ever: the bound is far past a refusal.
                    result = subprocess.run(
                        [sys.executable, signing.TOOL] + command + ["--out", out],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                    self.assertEqual(result.returncode, 1, result.stdout.decode())
                    message = result.stderr.decode()
                    self.assertIn(out, message)
                    self.assertIn(words, message)
                    self.assertEqual(len(message.splitlines()), 1, message)
                    self.assertNotIn(".tmp", message)
                    self.assertEqual(result.stdout, b"")
                    if kind is None:
                        self.assertFalse(os.path.exists(os.path.dirname(out)))
                    else:
                        self.assertTrue(kind(os.stat(out).st_mode))
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(sorted(os.listdir(self.folder)), before)
        # A folder where no file can be made: the failure names the output, not the
        # temporary file the output is written through.
        out = "/proc/installer-tag-test-out.exe"
        for command in commands:
            with self.subTest(out=out, command=command[0]):
                result = tool(*(command + ["--out", out]))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "installer-tag: %s: cannot write in /proc: No such file or "
                                 "directory\n" % out)
                self.assertFalse(os.path.exists(out))

    def test_a_file_it_cannot_read_is_named_in_one_line(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        cases = [
            # (path, words of the message)
            (self.path("missing.exe"), "no such file"),
            (fifo, "a FIFO"),
            (self.folder, "a folder"),
        ]
        for path, words in cases:
            for command in (["stamp", "--tag", "brand=A"], ["show"], ["remove"]):
                with self.subTest(path=os.path.basename(path), command=command[0]):
                    result = subprocess.run([sys.executable, signing.TOOL] + command + [path],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            timeout=30)
                    self.assertEqual(result.returncode, 1)
                    message = result.stderr.decode()
                    self.assertEqual(message.count("\n"), 1, message)
                    self.assertIn(path, message)
                    self.assertIn(words, message)
                    self.assertNotIn("Errno", message)
                    self.assertNotIn("Traceback", message)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_interrupted_writing_leaves_one_line_and_no_temporary_file(self):
        # Ctrl-C while the output is being written: the hook sends the tool SIGINT as it
        # flushes the output to the disk, the moment the temporary file exists.
        hook = self.path("hook")
        os.mkdir(hook)
        write(os.path.join(hook, "sitecustomize.py"),
              b"import os, signal\n"
              b"_fsync = os.fsync\n"
              b"def fsync(fd):\n"
              b"    os.kill(os.getpid(), signal.SIGINT)\n"
              b"    return _fsync(fd)\n"
              b"os.fsync = fsync\n")
        work = self.path("work")
        os.mkdir(work)
        target = os.path.join(work, "in-place.exe")
        shutil.copyfile(signed, target)
        for command in (["stamp", "--tag", "brand=A", target],
                        ["stamp", "--tag", "brand=A", target, "--out",
                         os.path.join(work, "out.exe")],
                        ["remove", target]):
            with self.subTest(command=command[0], out="--out" in command):
                result = subprocess.run([sys.executable, signing.TOOL] + command,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, PYTHONPATH=hook), timeout=60)
                self.assertEqual(result.returncode, 130, result.stderr.decode())
                self.assertEqual(result.stderr.decode(), "installer-tag: interrupted\n")
                self.assertEqual(os.listdir(work), ["in-place.exe"])
                self.assertEqual(read(target), read(signed))

if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isfile(sys.argv[1]):
        sys.exit("usage: release_tool_tests.py IMAGE [unittest options]")
    IMAGE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
