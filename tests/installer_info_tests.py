#!/usr/bin/env python3
"""installer-info (and installer-tag's reading of an image) against signed, damaged and
hostile images, and a release pipeline that gates on installer-info's JSON.

    installer_info_tests.py --stub STUB.exe --packed STORED.exe --compressed COMPRESSED.exe
                            [--payload DEMO_PAYLOAD] [unittest options]

The signatures are made with a throw-away key (openssl) and osslsigncode, and each
verdict is held against `osslsigncode verify` on the same file. The hostile images are
made here, small, and each tool runs on them under a memory limit (ten times the
file's size and 200 MB for Python itself) and a time limit.
"""

import argparse
import hashlib
import json
import lzma
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_tag_fixtures as signing  # noqa: E402

# The tools under test; TARVIK_INFO_TOOLS points at another copy (to watch these tests
# fail against older tools).
TOOLS = os.environ.get("TARVIK_INFO_TOOLS") or os.path.join(HERE, os.pardir, "tools")
INFO = os.path.join(TOOLS, "installer-info")
TAG = os.path.join(TOOLS, "installer-tag")
MAKE_INSTALLER = os.path.join(TOOLS, "make-installer")
PACK = os.path.join(TOOLS, "pack_installer.py")

STUB = PACKED = COMPRESSED = PAYLOAD = None
SIGNER_SUBJECT = "/CN=Tarvik info test signer/O=Acme Test"
SIGNER_NAME = "CN=Tarvik info test signer, O=Acme Test"
VERSION = "2.4.1739.5352"

# A hostile file may cost a tool this much: a small multiple of its size, and what
# Python itself takes.
MEMORY_PER_FILE_BYTE = 10
MEMORY_FOR_PYTHON = 200 << 20
# "A few seconds", with room for a loaded machine; the faults took 40 s and more.
TIME_LIMIT = 20


def read(path):
    with open(path, "rb") as source:
        return source.read()


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def run(*command, timeout=120, limit_memory=None, env=None):
    def limit():
        if limit_memory is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_memory, limit_memory))
    result = subprocess.run([sys.executable] + list(command), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=timeout, preexec_fn=limit,
                            env=env)
    result.out = result.stdout.decode(errors="replace")
    result.err = result.stderr.decode(errors="replace")
    return result


def info_json(path, *options, **kw):
    result = run(INFO, "--json", path, *options, **kw)
    return result, json.loads(result.out)


def osslsigncode_verify(path, cert):
    result = signing.verify(path, cert)
    return result.returncode, result.stdout.decode(errors="replace")


def certificate_table(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    directory = pe + 24 + 96 + 8 * 4
    offset, size = struct.unpack_from("<II", data, directory)
    return directory, offset, size


# ---- Images made here ---------------------------------------------------------------

def minimal_image(resource_section, section_rva=0x1000):
    """A PE32 image with one section, the resources (their bytes laid out for
    section_rva), and nothing else: the smallest file that carries a resource
    directory."""
    file_alignment, section_alignment = 0x200, 0x1000
    raw_size = (len(resource_section) + file_alignment - 1) // file_alignment * file_alignment
    virtual = (len(resource_section) + section_alignment - 1) // section_alignment * \
        section_alignment
    dos = bytearray(0x40)
    dos[:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    file_header = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x0102)
    optional = bytearray(224)
    struct.pack_into("<HBBIIIIII", optional, 0, 0x10B, 2, 0, 0, raw_size, 0, 0, 0, 0)
    struct.pack_into("<III", optional, 28, 0x400000, section_alignment, file_alignment)
    struct.pack_into("<HHHHHH", optional, 40, 5, 1, 0, 0, 5, 1)
    struct.pack_into("<IIII", optional, 56, section_rva + virtual, 0x200, 0, 0)
    struct.pack_into("<HH", optional, 68, 2, 0)  # GUI subsystem
    struct.pack_into("<IIIIII", optional, 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    struct.pack_into("<II", optional, 96 + 8 * 2, section_rva, len(resource_section))
    section = struct.pack("<8sIIIIIIHHI", b".rsrc", len(resource_section), section_rva,
                          raw_size, 0x200, 0, 0, 0, 0, 0x40000040)
    head = bytes(dos) + b"PE\0\0" + file_header + bytes(optional) + section
    head += bytes(0x200 - len(head))
    return head + resource_section + bytes(raw_size - len(resource_section))


def table(entries, named=0):
    """A resource directory table: entries are (name field, target) pairs."""
    return struct.pack("<IIHHHH", 0, 0, 0, 0, named, len(entries) - named) + b"".join(
        struct.pack("<II", name, target) for name, target in entries)


def shared_blob_section(count, blob_size, section_rva=0x1000):
    """RCDATA with count ids, each in its own language table, whose data entries all
    refer to one blob of blob_size bytes: about 32 bytes an entry and the blob once."""
    high = 0x80000000
    root_size = 16 + 8
    names_offset = root_size
    names_size = 16 + 8 * count
    languages_offset = names_offset + names_size
    language_size = 16 + 8
    entry_offset = languages_offset + language_size * count
    blob_offset = entry_offset + 16
    parts = [table([(10, high | names_offset)]),
             table([(1001 + i, high | (languages_offset + language_size * i))
                    for i in range(count)])]
    parts += [table([(0, entry_offset)])] * count
    parts.append(struct.pack("<IIII", section_rva + blob_offset, blob_size, 0, 0))
    section = b"".join(parts)
    # The blob starts like a record, so a reader that takes it for one reads all of it.
    blob = bytearray(blob_size)
    struct.pack_into("<4sIHQIH", blob, 0, b"tRES", 1, 0, 0, blob_size - 24 - 5, 5)
    blob[24:29] = b"a.txt"
    return section + bytes(blob)


def single_rcdata_section(content, resource_id=1001, section_rva=0x1000):
    high = 0x80000000
    section = table([(10, high | 24)])
    section += table([(resource_id, high | 48)])
    section += table([(0, 72)])
    section += struct.pack("<IIII", section_rva + 88, len(content), 0, 0)
    return section + content


def compressed_resource(records, decoded_size=None, count=None, dictionary=1 << 20,
                        crc=None, pieces=None):
    """A "tPAK" resource: the header and an LZMA2 stream of the records' bytes (or of
    pieces, an iterable of bytes, when given)."""
    encoder = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": dictionary}])
    stream, length, summed = [], 0, 0
    for piece in (pieces if pieces is not None else records):
        stream.append(encoder.compress(piece))
        length += len(piece)
        summed = zlib.crc32(piece, summed)
    stream.append(encoder.flush())
    header = struct.pack("<4sIQII4sI", b"tPAK", 2,
                         length if decoded_size is None else decoded_size,
                         summed if crc is None else crc,
                         len(records) if count is None else count, bytes(4), dictionary)
    return header + b"".join(stream)


def record(path, content):
    return struct.pack("<4sIHQIH", b"tRES", 1, 0, 0, len(content), len(path)) + path + content


# ---- Fixtures -----------------------------------------------------------------------

class Fixtures:
    folder = None
    key = cert = None
    signed = {}

    @classmethod
    def make(cls):
        cls.folder = tempfile.mkdtemp(prefix="installer-info-tests-")
        key, cert = signing.make_signer(cls.folder)
        # The signer's subject is the test's own, to hold the readable name against.
        os.unlink(key)
        os.unlink(cert)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", cert, "-days", "2", "-subj", SIGNER_SUBJECT,
                        "-addext", "extendedKeyUsage=codeSigning"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.key, cls.cert = key, cert

    @classmethod
    def path(cls, *parts):
        return os.path.join(cls.folder, *parts)

    @classmethod
    def sign(cls, image, out, digest="sha256"):
        if os.path.exists(out):
            os.unlink(out)
        subprocess.run(["osslsigncode", "sign", "-h", digest, "-certs", cls.cert, "-key",
                        cls.key, "-in", image, "-out", out], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return out

    @classmethod
    def stamp(cls, image, tag, out):
        result = run(TAG, "stamp", "--tag", tag, image, "--out", out)
        if result.returncode != 0:
            raise RuntimeError("stamping failed: " + result.err)
        return out


class Scratch(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=Fixtures.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def assertNoTraceback(self, result):
        self.assertNotIn("Traceback", result.err)
        self.assertNotIn("Traceback", result.out)


# ---- Signatures ---------------------------------------------------------------------

class Signatures(Scratch):
    def signed_cases(self):
        """(name, file, whether osslsigncode should find it valid)."""
        sha256 = Fixtures.sign(PACKED, self.path("sha256.exe"))
        sha1 = Fixtures.sign(PACKED, self.path("sha1.exe"), "sha1")
        stamped = Fixtures.stamp(sha256, "brand=ACME", self.path("stamped.exe"))
        data = bytearray(read(sha256))
        # One byte of the payload, well inside the resource section.
        data[len(data) // 2] ^= 0x01
        flipped = self.path("flipped.exe")
        write(flipped, bytes(data))
        # One byte of the DOS stub's message, which no run reads.
        data = bytearray(read(sha256))
        data[data.find(b"DOS mode")] ^= 0x20
        stub_flipped = self.path("stub-flipped.exe")
        write(stub_flipped, bytes(data))
        compressed = Fixtures.sign(COMPRESSED, self.path("compressed.exe"))
        # (name, file, valid to osslsigncode, installer-info's status)
        return [("signed with SHA-256", sha256, True, 0),
                ("signed with SHA-1", sha1, True, 0),
                ("stamped after signing", stamped, True, 0),
                ("compressed payload, signed", compressed, True, 0),
                # The payload's own checksum fails too: every run fails, and that comes
                # first.
                ("one payload byte flipped after signing", flipped, False, 1),
                ("one byte of the DOS stub flipped after signing", stub_flipped, False, 3)]

    def test_verdicts_and_digests_agree_with_osslsigncode(self):
        for name, image, valid, status in self.signed_cases():
            with self.subTest(name):
                code, said = osslsigncode_verify(image, Fixtures.cert)
                self.assertEqual(code == 0, valid, said)
                # osslsigncode names the digest it read from the signature and the one
                # it computed from the file: both must be ours.
                lines = dict((line.split(":", 1)[0].strip(), line.split(":", 1)[1]) for line in said.splitlines()
                             if line.startswith(("Current message digest",
                                                 "Calculated message digest",
                                                 "Message digest algorithm")))
                result, facts = info_json(image)
                signature = facts["signature"]
                self.assertEqual(signature["digest_algorithm"].upper(),
                                 lines["Message digest algorithm"].strip())
                self.assertEqual(signature["signed_digest"].upper(),
                                 lines["Current message digest"].split()[0])
                self.assertEqual(signature["file_digest"].upper(),
                                 lines["Calculated message digest"].split()[0])
                self.assertEqual(signature["digest_matches"], valid)
                self.assertIs(signature["signature_verifies"], True)
                self.assertEqual(signature["signed"], valid)
                self.assertEqual(signature["signer"], SIGNER_NAME)
                self.assertIs(signature["chain_checked"], False)
                self.assertEqual(result.returncode, status, result.err)
                self.assertEqual(bool(facts["shipping_problems"]), not valid)
                text = run(INFO, "--brief", image)
                self.assertEqual(text.returncode, result.returncode)
                self.assertIn("signer          %s (RSA 2048 bits)" % SIGNER_NAME, text.out)
                self.assertIn("chain           not checked", text.out)
                if valid:
                    self.assertIn("Signature:       signed (certificate table", text.out)
                    self.assertIn("nothing in the image stops a run", text.out)
                else:
                    self.assertIn("MISMATCH", said)
                    self.assertIn("Signature:       DAMAGED: the file's SHA256 digest does "
                                  "not match", text.out)
                    self.assertIn("DO NOT SHIP", text.out)
                    self.assertIn("tampered", text.out)
                    self.assertNotIn("nothing in the image stops a run", text.out)

    def test_damaged_certificate_tables_and_signatures_are_no_signature(self):
        signed = Fixtures.sign(PACKED, self.path("signed.exe"))
        data = read(signed)
        directory, offset, size = certificate_table(data)
        der_length = struct.unpack_from(">H", data, offset + 10)[0]
        der_end = offset + 8 + 4 + der_length

        def variant(name, image):
            out = self.path(name)
            write(out, image)
            return out

        past_end = bytearray(data)
        struct.pack_into("<I", past_end, directory + 4, size + 4096)
        junk = bytearray(data[:offset]) + b"\x0c\0\0\0\x00\x02\x02\x00junk"
        struct.pack_into("<I", junk, directory + 4, 12)
        # The RSA signature is the signature data's last 256 bytes (no timestamp).
        bad_signature = bytearray(data)
        bad_signature[der_end - 100] ^= 0x01
        # The signed digest inside the SpcIndirectDataContent: the file then no longer
        # matches it, and the messageDigest no longer matches the content.
        bad_content = bytearray(data)
        _, facts = info_json(signed)
        digest = bytes.fromhex(facts["signature"]["signed_digest"])
        at = bytes(data).find(digest, offset)
        bad_content[at] ^= 0x01
        cases = [
            ("the certificate table reaches past the end of the file",
             variant("past-end.exe", bytes(past_end)), "reaches past the end of the file"),
            ("12 bytes of junk for a table", variant("junk.exe", bytes(junk)),
             "does not parse"),
            ("the RSA signature changed", variant("bad-signature.exe", bytes(bad_signature)),
             "signature does not verify"),
            ("the signed digest changed", variant("bad-content.exe", bytes(bad_content)),
             "digest does not match"),
        ]
        for name, image, words in cases:
            with self.subTest(name):
                code, said = osslsigncode_verify(image, Fixtures.cert)
                self.assertNotEqual(code, 0, said)
                result, facts = info_json(image)
                self.assertEqual(result.returncode, 3, result.out)
                self.assertTrue(facts["signature"]["present"])
                self.assertFalse(facts["signature"]["signed"])
                self.assertIn(words, facts["signature"]["problem"])
                self.assertTrue(facts["shipping_problems"])
                self.assertFalse(facts["fails_every_run"])
                text = run(INFO, "--brief", image)
                self.assertEqual(text.returncode, 3)
                self.assertIn("Signature:       DAMAGED", text.out)
                self.assertNotIn("Signature:       signed", text.out)
                self.assertIn("Verdict:         DO NOT SHIP", text.out)
                gate = run(INFO, "--require-signed", image)
                self.assertNotEqual(gate.returncode, 0)
                self.assertNoTraceback(gate)

    def test_strict_padding_check_fails_a_stamped_file_only(self):
        signed = Fixtures.sign(PACKED, self.path("signed.exe"))
        stamped = Fixtures.stamp(signed, "brand=ACME", self.path("stamped.exe"))
        empty_tag = Fixtures.stamp(signed, "", self.path("empty-tag.exe"))
        for image, passes in ((signed, True), (stamped, False), (empty_tag, False)):
            with self.subTest(os.path.basename(image)):
                result, facts = info_json(image)
                self.assertEqual(result.returncode, 0, result.err)
                self.assertTrue(facts["signature"]["signed"])
                self.assertIs(facts["signature"]["padding_check"]["passes"], passes)
                strict = [w for w in facts["warnings"] if "EnableCertPaddingCheck" in w]
                text = run(INFO, "--brief", image).out
                if passes:
                    self.assertEqual(strict, [])
                    self.assertIn("strict check    passes", text)
                else:
                    self.assertEqual(len(strict), 1, facts["warnings"])
                    self.assertIn("counts as INVALID", strict[0])
                    self.assertIn("strict check    FAILS", text)
                    self.assertIn("the signature counts as invalid", text)


# ---- A release pipeline -------------------------------------------------------------

class Pipeline(Scratch):
    def gate(self, image, *gates):
        result, facts = info_json(image, *gates)
        self.assertEqual(facts["exit_status"], result.returncode)
        self.assertEqual(facts["schema"], 1)
        self.assertIsNone(facts["error"])
        return result.returncode, facts

    def test_pack_sign_stamp_gate(self):
        setup = self.path("Setup.exe")
        packed = run(MAKE_INSTALLER, "--payload", PAYLOAD, "--stub", STUB, "--out", setup,
                     "--company", "Acme Distribution")
        self.assertEqual(packed.returncode, 0, packed.err)

        code, facts = self.gate(setup, "--require-signed")
        self.assertNotEqual(code, 0)
        self.assertFalse(facts["signature"]["present"])
        self.assertFalse(facts["gates"]["require_signed"]["met"])
        self.assertEqual(facts["sha256"], hashlib.sha256(read(setup)).hexdigest())
        # The version is the name of the payload's folder that holds the setup program.
        version = next(name for name in os.listdir(PAYLOAD) if os.path.isfile(
            os.path.join(PAYLOAD, name, "TarvikUpdaterSetup.exe")))
        self.assertEqual((facts["version_info"]["file_version"],
                          facts["version_info"]["product_version"],
                          facts["version_info"]["company"]),
                         (version, version, "Acme Distribution"))

        signed = Fixtures.sign(setup, self.path("Signed.exe"))
        code, facts = self.gate(signed, "--require-signed")
        self.assertEqual(code, 0)
        self.assertTrue(facts["signature"]["signed"])
        self.assertFalse(facts["tag"]["stamped"])
        code, _ = self.gate(signed, "--require-tag")
        self.assertNotEqual(code, 0)

        stamped = run(TAG, "stamp", "--tag", "brand=ACME", signed)
        self.assertEqual(stamped.returncode, 0, stamped.err)
        code, facts = self.gate(signed, "--require-signed", "--require-tag")
        self.assertEqual(code, 0)
        self.assertTrue(facts["tag"]["stamped"])
        self.assertEqual(facts["tag"]["pinged_brand"], "ACME")
        self.assertEqual(facts["sha256"], hashlib.sha256(read(signed)).hexdigest())

        data = bytearray(read(signed))
        data[len(data) // 3] ^= 0x80
        write(signed, bytes(data))
        code, facts = self.gate(signed, "--require-signed", "--require-tag")
        self.assertNotEqual(code, 0)
        self.assertFalse(facts["signature"]["digest_matches"])
        self.assertFalse(facts["gates"]["require_signed"]["met"])

    def test_brand_the_pings_carry(self):
        signed = Fixtures.sign(PACKED, self.path("signed.exe"))
        for tag, brand in (("brand=ACME&x=1", "ACME"), ("{ESC}x%3D1%26brand%3DSmith%26Sons",
                                                        "Smith"), ("x=1", None)):
            with self.subTest(tag):
                stamped = Fixtures.stamp(signed, tag, self.path("stamped.exe"))
                _, facts = self.gate(stamped)
                self.assertEqual(facts["tag"]["pinged_brand"], brand)

    def test_json_for_files_that_are_no_installer(self):
        folder = self.path("a-folder")
        os.makedirs(folder)
        text = self.path("notes.txt")
        write(text, b"no installer\n")
        empty = self.path("empty.exe")
        write(empty, b"")
        cases = [(self.path("missing.exe"), "unreadable"), (folder, "unreadable"),
                 (text, "not_an_installer"), (empty, "not_an_installer")]
        for path, kind in cases:
            with self.subTest(os.path.basename(path)):
                result = run(INFO, "--json", path, "--require-signed")
                self.assertEqual(result.returncode, 1)
                facts = json.loads(result.out)
                self.assertEqual(facts["schema"], 1)
                self.assertEqual(facts["error"]["kind"], kind)
                self.assertEqual(facts["exit_status"], 1)
                self.assertIn(os.path.basename(path), result.err)
                self.assertNoTraceback(result)
                self.assertNotIn("[Errno", result.err)


# ---- Programs Windows cannot start ---------------------------------------------------

class Programs(Scratch):
    def test_a_program_that_is_no_windows_program_fails_every_run(self):
        stub = read(STUB)
        pe = struct.unpack_from("<I", stub, 0x3C)[0]
        library = bytearray(stub)
        struct.pack_into("<H", library, pe + 22,
                         struct.unpack_from("<H", stub, pe + 22)[0] | 0x2000)
        cases = [("the setup program is text", b"echo setup\r\n", stub, [], "setup program"),
                 ("the updater is a DLL", stub, bytes(library), ["--compress"],
                  "updater program")]
        for name, setup, updater, options, which in cases:
            with self.subTest(name):
                payload = self.path(name.replace(" ", "-"))
                os.makedirs(os.path.join(payload, VERSION))
                write(os.path.join(payload, VERSION, "TarvikUpdaterSetup.exe"), setup)
                write(os.path.join(payload, "TarvikUpdater.exe"), updater)
                out = payload + ".exe"
                packed = run(PACK, "--stub", STUB, "--payload", payload, "--out", out,
                             *options)
                self.assertEqual(packed.returncode, 0, packed.err)
                result, facts = info_json(out)
                self.assertEqual(result.returncode, 1, result.out)
                self.assertTrue(facts["fails_every_run"])
                self.assertTrue(any(which in p and "193" in p for p in facts["problems"]),
                                facts["problems"])
                text = run(INFO, "--brief", out)
                self.assertIn("every run of this installer fails", text.out)


# ---- Hostile images -----------------------------------------------------------------

class Hostile(Scratch):
    """Each tool on each image ends within the time limit, in little more memory than
    the file's size, with a message and status 1."""

    @classmethod
    def setUpClass(cls):
        cls.images = {}
        folder = tempfile.mkdtemp(dir=Fixtures.folder)
        # 65,535 entries that all refer to one 4 MB blob.
        shared = os.path.join(folder, "shared-blob.exe")
        write(shared, minimal_image(shared_blob_section(65535, 4 << 20)))
        cls.images["65,535 resource entries sharing one 4 MB blob"] = shared
        # A payload that decodes to 1 GB from a few hundred KB.
        path = b"big.bin"
        size = (1 << 30) - 24 - len(path)

        def pieces():
            yield struct.pack("<4sIHQIH", b"tRES", 1, 0, 0, size, len(path)) + path
            zeros = bytes(1 << 20)
            left = size
            while left:
                yield zeros[:min(left, len(zeros))]
                left -= min(left, len(zeros))
        bomb = compressed_resource([None], pieces=pieces())
        bomb_image = os.path.join(folder, "bomb.exe")
        write(bomb_image, minimal_image(single_rcdata_section(bomb)))
        cls.images["a payload that decodes to 1 GB"] = bomb_image

    def limits(self, image):
        return MEMORY_PER_FILE_BYTE * os.path.getsize(image) + MEMORY_FOR_PYTHON

    def test_every_tool_ends_with_a_message_in_bounded_memory_and_time(self):
        for name, image in sorted(self.images.items()):
            out = self.path("stamped.exe")
            commands = [("installer-info", [INFO, image]),
                        ("installer-info --json", [INFO, "--json", image]),
                        ("installer-tag show", [TAG, "show", image]),
                        ("installer-tag stamp", [TAG, "stamp", "--tag", "x", image,
                                                 "--out", out])]
            for label, command in commands:
                with self.subTest(image=name, tool=label):
                    started = time.monotonic()
                    try:
                        result = run(*command, timeout=TIME_LIMIT,
                                     limit_memory=self.limits(image))
                    except subprocess.TimeoutExpired:
                        self.fail("%s did not end within %d s" % (label, TIME_LIMIT))
                    self.assertNoTraceback(result)
                    self.assertNotIn("MemoryError", result.err)
                    self.assertEqual(result.returncode, 1, result.out + result.err)
                    self.assertIn(os.path.basename(image), result.err)
                    self.assertLess(time.monotonic() - started, TIME_LIMIT)
                    if "--json" in command:
                        facts = json.loads(result.out)
                        self.assertEqual(facts["error"]["kind"], "refused")
                    self.assertFalse(os.path.exists(out))

    def test_a_payload_under_the_limit_is_decoded_in_pieces(self):
        # 60 MB of one record decode within the memory a 60 MB payload held whole
        # could not have.
        content_size = 60 << 20
        path = b"TarvikUpdater.exe"

        def pieces():
            yield struct.pack("<4sIHQIH", b"tRES", 1, 0, 0, content_size, len(path)) + path
            zeros = bytes(1 << 20)
            for _ in range(content_size >> 20):
                yield zeros
        resource_bytes = compressed_resource([None], pieces=pieces())
        image = self.path("large.exe")
        write(image, minimal_image(single_rcdata_section(resource_bytes)))
        result, facts = info_json(image, limit_memory=MEMORY_FOR_PYTHON,
                                  timeout=TIME_LIMIT)
        self.assertNoTraceback(result)
        self.assertEqual(facts["payload_form"]["decoded_bytes"], content_size + 24 + len(path))
        self.assertEqual([(r["path"], r["size"]) for r in facts["records"]],
                         [("TarvikUpdater.exe", content_size)])
        # Zeros are no program: the updater would not start.
        self.assertEqual(facts["release"]["updater_program_problem"],
                         'it is not a Windows program (it does not begin with "MZ")')

    def test_headers_the_installer_refuses_are_damage(self):
        one = record(b"a.txt", b"x")
        cases = [
            # (what, resource)
            ("no records and no bytes", compressed_resource([], decoded_size=0, count=0,
                                                            pieces=[])),
            ("more records than the bytes can hold",
             compressed_resource([one], count=2)),
            ("a record more than the header counts",
             compressed_resource([one, one], count=1, decoded_size=2 * len(one))),
        ]
        for name, resource_bytes in cases:
            with self.subTest(name):
                image = self.path("refused.exe")
                write(image, minimal_image(single_rcdata_section(resource_bytes)))
                result, facts = info_json(image)
                self.assertNoTraceback(result)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(any("stops there with 13" in p for p in facts["problems"]),
                                facts["problems"])
                text = run(INFO, image)
                self.assertNoTraceback(text)
                self.assertIn("the compressed payload is damaged", text.out)


# ---- Interruptions ------------------------------------------------------------------

class Interruption(Scratch):
    def test_ctrl_c_ends_with_a_message_and_130(self):
        fifo = self.path("slow.exe")
        os.mkfifo(fifo)
        for options in ([], ["--json"]):
            with self.subTest(options=options):
                # A test runner may start its tests with Ctrl-C ignored, which the
                # tool would inherit.
                process = subprocess.Popen(
                    [sys.executable, INFO] + options + [fifo], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                # Opening the FIFO waits for a writer: the tool is waiting there.
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    with open("/proc/%d/wchan" % process.pid) as wchan:
                        if wchan.read() in ("wait_for_partner", "fifo_open"):
                            break
                    time.sleep(0.05)
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=20)
                self.assertEqual(process.returncode, 130, err)
                self.assertNotIn(b"Traceback", err)
                self.assertIn(b"interrupted", err)
                if options:
                    self.assertEqual(json.loads(out)["error"]["kind"], "interrupted")


def main():
    global STUB, PACKED, COMPRESSED, PAYLOAD
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stub", required=True)
    parser.add_argument("--packed", required=True, help="the built image, stored payload")
    parser.add_argument("--compressed", required=True, help="the built image, compressed")
    parser.add_argument("--payload", help="a payload folder to pack (default: one made of "
                                          "the stub)")
    args, rest = parser.parse_known_args()
    STUB, PACKED, COMPRESSED = (os.path.abspath(p) for p in (args.stub, args.packed,
                                                             args.compressed))
    Fixtures.make()
    try:
        if args.payload:
            PAYLOAD = os.path.abspath(args.payload)
        else:
            PAYLOAD = Fixtures.path("payload")
            os.makedirs(os.path.join(PAYLOAD, VERSION))
            shutil.copy(STUB, os.path.join(PAYLOAD, VERSION, "TarvikUpdaterSetup.exe"))
            shutil.copy(STUB, os.path.join(PAYLOAD, "TarvikUpdater.exe"))
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        shutil.rmtree(Fixtures.folder, ignore_errors=True)


if __name__ == "__main__":
    main()
