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
        for tag in [b"brand=QRST&x=1", b"a", b"exactly8", b"x" * 4000]:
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
        for tag in ["brand=QRST&x=1", "", "t" * 0xFFFF]:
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
            ("signed.exe", "x" * 0x10000, None, "at most 65535"),
            ("signed.exe", "brand=\u00e9", None, "cannot be written in ascii"),
            ("signed.exe", "ab", "utf-16-le", "zero byte"),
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
        self.assertEqual(result.stdout.decode("utf-8"), "brand=\u0416\n")

    def test_show_prints_the_tag_or_says_there_is_none(self):
        cases = [
            (self.stamped("brand=QRST&x=1"), 0, "brand=QRST&x=1\n"),
            (self.stamped(""), 0, "\n"),
            (self.stamped("t" * 0xFFFF), 0, "t" * 0xFFFF + "\n"),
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

    def test_show_reads_blocks_the_way_the_installer_does(self):
        data = read(signed)
        layout = Layout(data)
        der_end = layout.entry + 12 + layout.der_length

        def crafted(block, at=layout.block):
            image = bytearray(data[:at].ljust(at, b"\0") + block)
            struct.pack_into("<I", image, layout.pe + 0x9C, len(image) - layout.entry)
            return bytes(image)

        cases = [
            ("n form", crafted(b"Tvak\x00\x05abc=1"), "abc=1\n"),
            ("m form", crafted(b"Tvak\x00\x00\x00\x05abc=1"), "abc=1\n"),
            ("zero byte ends the text", crafted(b"Tvak\x00\x05ab\x00=1"), "ab\n"),
            ("both lengths 0", crafted(b"Tvak\x00\x00\x00\x00"), "\n"),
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

if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isfile(sys.argv[1]):
        sys.exit("usage: release_tool_tests.py IMAGE [unittest options]")
    IMAGE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
