#!/usr/bin/env python3
"""Tests of tools/installer-tag on really signed images.

    release_tool_tests.py IMAGE [unittest options]

IMAGE is any built 32-bit image; it is signed here with a throw-away key.
"""

import os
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


def shown(stored, received):
    """What "show" prints for a tag: as stored, and what the setup program receives."""
    if received:
        return "stored tag: %s\nsetup program receives: -extra %s\n" % (stored, received)
    return 'stored tag: %s\nsetup program receives: no "-extra" (the tag is empty)\n' % stored


def show(path, encoding=None):
    command = [sys.executable, signing.TOOL, "show", path]
    if encoding is not None:
        command += ["--encoding", encoding]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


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
                # Only the directory's Size changes before the table.
                self.assertEqual(after[:size_field], before[:size_field])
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
            ("signed.exe", "ab", "utf-16-le", "zero byte"),
            ("signed.exe", "{ESC}brand=A%00B", None, '"%00"'),
            ("signed.exe", "ab", "no-such-codec", "unknown encoding"),
        ]
        for name, content in files.items():
            write(self.path(name), content)
        for name, tag, encoding, message in cases:
            with self.subTest(file=name, message=message):
                out = self.path("out.exe")
                result = signing.stamp(self.path(name), tag, out=out, encoding=encoding)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr.decode())
                self.assertFalse(os.path.exists(out))
                result = signing.stamp(self.path(name), tag, encoding=encoding)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(read(self.path(name)), files[name])
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(files))

    def test_encoding_chooses_the_bytes_of_the_text(self):
        stamped = self.stamped("brand=\u0416", encoding="cp1251")
        data = read(stamped)
        block = Layout(data).block
        self.assertEqual(data[block:block + 13], b"Tvak\x00\x07brand=\xc6")
        result = show(stamped, encoding="cp1251")
        self.assertEqual(result.stdout.decode("utf-8"),
                         shown("brand=\u0416", "brand=\u0416"))

    def test_show_prints_the_tag_or_says_there_is_none(self):
        cases = [
            (self.stamped("brand=QRST&x=1"), 0, shown("brand=QRST&x=1", "brand=QRST&x=1")),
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
            # The prefix is case-sensitive: after "{esc}" every escape counts in full.
            ("{esc} is no prefix", "{esc}" + "%74" * 606, None, 1823),
            ("{esc} is no prefix, one more escape", "{esc}" + "%74" * 607, None, 1826),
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

    def test_show_says_what_the_setup_program_receives(self):
        cases = [
            # (tag as stamped, as "show" prints it, what the setup program receives
            # after "-extra" as "show" prints it)
            ("{ESC}a%20b", "{ESC}a%20b", "a b"),
            ("{ESC}x%3D1%26brand%3DQRST", "{ESC}x%3D1%26brand%3DQRST", "x=1&brand=QRST"),
            ("{ESC}%4a%4A", "{ESC}%4a%4A", "JJ"),
            ("{ESC}%2541", "{ESC}%2541", "%41"),
            ("{ESC}%%41", "{ESC}%%41", "%A"),
            ("{ESC}%4", "{ESC}%4", "%4"),
            ("{ESC}%g1%1g", "{ESC}%g1%1g", "%g1%1g"),
            # One character per escape, whatever the bytes would mean together.
            ("{ESC}%C3%A9", "{ESC}%C3%A9", "\u00c3\u00a9"),
            # Control characters would break the lines, so they are shown escaped.
            ("{ESC}a%0Ab%7F", "{ESC}a%0Ab%7F", "a\\x0ab\\x7f"),
            ("a\tb", "a\\x09b", "a\\x09b"),
            # The prefix is case-sensitive and must come first.
            ("{esc}%41", "{esc}%41", "{esc}%41"),
            (" {ESC}%41", " {ESC}%41", " {ESC}%41"),
            ("a%20b", "a%20b", "a%20b"),
            ("{ESC}", "{ESC}", None),
        ]
        for tag, stored, received in cases:
            with self.subTest(tag):
                result = show(self.stamped(tag))
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout.decode(), shown(stored, received))
                self.assertEqual(result.stderr, b"")

    def test_show_warns_of_a_tag_too_long_for_the_command_lines(self):
        # Stamped by hand, as an earlier tool or another stamper could have done.
        for tag, warned in [(b"t" * TAG_LIMIT, False), (b"t" * (TAG_LIMIT + 1), True),
                            (b"{ESC}" + b"%74" * (TAG_LIMIT + 1), True)]:
            with self.subTest(length=len(tag), warned=warned):
                write(self.path("crafted.exe"),
                      self.crafted(b"Tvak" + struct.pack(">H", len(tag)) + tag))
                result = show(self.path("crafted.exe"))
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.decode().endswith("t" * 20 + "\n"))
                if warned:
                    self.assertIn("%d characters" % (TAG_LIMIT + 1), result.stderr.decode())
                    self.assertIn("%d the installer" % TAG_LIMIT, result.stderr.decode())
                else:
                    self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isfile(sys.argv[1]):
        sys.exit("usage: release_tool_tests.py IMAGE [unittest options]")
    IMAGE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
