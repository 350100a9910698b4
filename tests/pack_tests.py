#!/usr/bin/env python3
"""Tests of the packer (tools/pack_installer.py, tools/pe_resources.py) and of the
release tool that uses it (tools/make-installer), on the build's stub and images.

    pack_tests.py --stub STUB --packed IMAGE --compiled IMAGE --payload DIR
                  --stats-host HOST [unittest options]

STUB is the installer without a payload, IMAGE after --packed the build's installer
packed from the payload folder DIR with HOST, and IMAGE after --compiled the
installer compiled with the same payload the old way (records as compiled resources).

The images are read here with a PE reader of the test's own, not the packer's, so that
a mistake shared by the packer's reader and writer cannot hide.
"""

import argparse
import glob
import os
import random
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, os.pardir, "tools")
MAKE_INSTALLER = os.path.join(TOOLS, "make-installer")
PACK = os.path.join(TOOLS, "pack_installer.py")
sys.path.insert(0, HERE)
sys.path.insert(0, TOOLS)
import make_tag_fixtures as signing  # noqa: E402
from program_headers import program  # noqa: E402
import pack_installer  # noqa: E402
import payload_records  # noqa: E402
import pe_resources  # noqa: E402

STUB = PACKED = COMPILED = PAYLOAD = STATS_HOST = None

RT_RCDATA = 10
RT_VERSION = 16
SETTINGS = (RT_RCDATA, 1000, 0)
VERSION_INFO = (RT_VERSION, 1, 0x0409)
DEMO_VERSION = "2.4.1739.5352"
SETUP = "TarvikUpdaterSetup.exe"
UPDATER = "TarvikUpdater.exe"
DEFAULT_HOST = "stats.quenza.test"
HOST_IS = "a host name is letters, digits, hyphens and dots"


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def align(value, alignment):
    return -(-value // alignment) * alignment


def read(path):
    with open(path, "rb") as f:
        return f.read()


def put(path, content=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


class Image:
    """The parts of a PE32 image these tests look at, read independently of the
    packer."""

    def __init__(self, data):
        self.data = data
        self.pe = u32(data, 0x3C)
        assert data[self.pe:self.pe + 4] == b"PE\0\0"
        self.opt = self.pe + 24
        assert u16(data, self.opt) == 0x10B
        self.section_table = self.opt + u16(data, self.pe + 20)
        self.sections = []
        for i in range(u16(data, self.pe + 6)):
            name, vsize, va, rsize, rptr = struct.unpack_from(
                "<8sIIII", data, self.section_table + 40 * i)
            flags = u32(data, self.section_table + 40 * i + 36)
            self.sections.append({"name": name.rstrip(b"\0").decode(), "vsize": vsize,
                                  "va": va, "rsize": rsize, "rptr": rptr, "flags": flags})

    def field(self, offset):
        return u32(self.data, self.opt + offset)

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.opt + 96 + 8 * index)

    def section(self, name):
        return next(s for s in self.sections if s["name"] == name)

    def raw(self, name):
        s = self.section(name)
        return self.data[s["rptr"]:s["rptr"] + s["rsize"]]

    def offset(self, rva):
        for s in self.sections:
            if s["va"] <= rva < s["va"] + max(s["vsize"], s["rsize"]):
                return rva - s["va"] + s["rptr"]
        raise AssertionError("address 0x%x in no section" % rva)

    def resources(self):
        """{(type, name, language): (data, code page)}, and the places where a
        directory's entries are not in the order the loader's binary search needs or
        a structure or resource's data is not 4-byte aligned."""
        base_rva, _ = self.directory(2)
        base = self.offset(base_rva)
        leaves, disorder = {}, []

        def walk(offset, path):
            if offset % 4:
                disorder.append((path, "table not aligned"))
            named, ids = struct.unpack_from("<HH", self.data, base + offset + 12)
            keys = []
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                if (name >> 31) != (i < named):
                    disorder.append((path, "named and id entries mixed"))
                if name >> 31:
                    at = base + (name & 0x7FFFFFFF)
                    key = self.data[at + 2:at + 2 + 2 * u16(self.data, at)].decode("utf-16-le")
                else:
                    key = name
                keys.append(key)
                if target >> 31:
                    walk(target & 0x7FFFFFFF, path + (key,))
                else:
                    rva, size, codepage, _ = struct.unpack_from("<IIII", self.data, base + target)
                    if target % 4 or rva % 4:
                        disorder.append((path + (key,), "data entry or data not aligned"))
                    at = self.offset(rva)
                    leaves[path + (key,)] = (self.data[at:at + size], codepage)
            names = [k for k in keys if isinstance(k, str)]
            numbers = [k for k in keys if isinstance(k, int)]
            if names != sorted(names, key=lambda n: n.upper().encode("utf-16-be")) or \
                    len({n.upper() for n in names}) != len(names):
                disorder.append((path, "names not in ascending case-insensitive order"))
            if numbers != sorted(set(numbers)):
                disorder.append((path, "ids not ascending"))

        walk(0, ())
        return leaves, disorder


def checksum(data, field):
    """The PE checksum word by word, with the carry folded after every word."""
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for index, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if field <= 2 * index < field + 4:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def settings_bytes(host, version, leaves):
    """The settings the packer must write for the records in leaves: format 2, with the
    CRC-32 of the records end to end in id order and their count."""
    records = [data for _, data in sorted((name, data) for (kind, name, _), (data, _)
                                          in leaves.items()
                                          if kind == RT_RCDATA and data[:4] == b"tRES")]
    return (b"tSET" + struct.pack("<IHHII", 2, len(host), len(version),
                                  zlib.crc32(b"".join(records)), len(records)) +
            host.encode() + version.encode())


def version_blocks(data, offset=0):
    """One block of version information: (key, value, type, children), and where it
    ends."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    if length < 6 or end > len(data):
        raise AssertionError("version block at %d has length %d" % (offset, length))
    key_end = data.index(b"\0\0", offset + 6)
    while (key_end - offset) % 2:
        key_end = data.index(b"\0\0", key_end + 1)
    key = data[offset + 6:key_end].decode("utf-16-le")
    at = align(key_end + 2, 4)
    size = value_length * 2 if kind == 1 else value_length
    if at + size > end:
        raise AssertionError("version block %r overruns its length" % key)
    value = data[at:at + size]
    at = align(at + size, 4)
    children = []
    while at < end:
        child, child_end = version_blocks(data, at)
        children.append(child)
        at = align(child_end, 4)
    return (key, value, kind, children), end


def version_information(data):
    """(the fixed file info's four versions as text, {string: value}, translation)."""
    (key, fixed, _, children), end = version_blocks(data)
    assert key == "VS_VERSION_INFO" and end == len(data), (key, end, len(data))
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD

    def text(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    blocks = {child[0]: child for child in children}
    (table_key, _, _, strings), = blocks["StringFileInfo"][3]
    (translation_key, translation, _, _), = blocks["VarFileInfo"][3]
    assert translation_key == "Translation"
    values = {name: value.decode("utf-16-le").rstrip("\0") for name, value, _, _ in strings}
    return ((text(file_ms, file_ls), text(product_ms, product_ls)), table_key, values,
            struct.unpack("<HH", translation))


def records_of(leaves):
    """{archive path: content} of the payload records in a resource tree."""
    result = {}
    for (kind, name, _), (data, _) in leaves.items():
        if kind == RT_RCDATA and data[:4] == b"tRES":
            length = u16(data, 22)
            result[data[24:24 + length]] = data[24 + length:]
    return result


def payload_files(root):
    """{archive path: content} of a payload folder, as the installer names its files."""
    result = {}
    for folder, _, names in os.walk(root):
        for name in names:
            relative = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "\\")
            key = relative.encode() if "\\" in relative else b".\\" + relative.encode()
            result[key] = read(os.path.join(folder, name))
    return result


def release_payload(root, version=DEMO_VERSION, files=()):
    """A payload with the two programs and the given (relative path, content) files."""
    put(os.path.join(root, version, SETUP), program(b"setup " + version.encode()))
    put(os.path.join(root, UPDATER), program(b"updater"))
    for relative, content in files:
        put(os.path.join(root, *relative.split("/")), content)
    return root


# The records' time stamp follows $SOURCE_DATE_EPOCH: the tests give it when they mean
# to, and never inherit it.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
os.environ.pop("SOURCE_DATE_EPOCH", None)


def run(*command, env=None, cwd=None, timeout=None):
    return subprocess.run([sys.executable] + [str(c) for c in command], capture_output=True,
                          text=True, env=CLEAN_ENV if env is None else env, cwd=cwd,
                          timeout=timeout)


def make_installer(*args):
    return run(MAKE_INSTALLER, *args)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pack-tests-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def pack(self, payload, out, *extra):
        result = make_installer("--payload", payload, "--out", out, "--stub", STUB, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def assertNothingWritten(self, folder, allowed=()):
        """No output and no temporary file: only what was there before."""
        left = sorted(set(os.listdir(folder)) - set(allowed)) if os.path.isdir(folder) else []
        self.assertEqual(left, [])


class PackedResources(unittest.TestCase):
    """The build's packed installer against the one compiled from the same payload."""

    @classmethod
    def setUpClass(cls):
        cls.packed = Image(read(PACKED))
        cls.compiled = Image(read(COMPILED))
        cls.stub = Image(read(STUB))

    def test_packed_tree_is_the_compiled_tree_plus_settings_and_version(self):
        packed, disorder = self.packed.resources()
        compiled, _ = self.compiled.resources()
        self.assertEqual(disorder, [])
        self.assertEqual(sorted(set(packed) - set(compiled)), sorted([SETTINGS, VERSION_INFO]))
        self.assertEqual(sorted(set(compiled) - set(packed)), [])
        for leaf in sorted(compiled):
            # One leaf at a time: a 5 MB difference would drown the message.
            self.assertTrue(packed[leaf] == compiled[leaf], "resource %r differs" % (leaf,))
        record_ids = sorted(name for kind, name, _ in compiled if kind == RT_RCDATA)
        self.assertEqual(record_ids, list(range(1001, 1001 + len(record_ids))))
        self.assertEqual(packed[SETTINGS], (settings_bytes(STATS_HOST, DEMO_VERSION, packed), 0))
        self.assertTrue(records_of(packed) == payload_files(PAYLOAD))

    def test_stub_is_carried_unchanged_but_for_the_fields_the_layout_moves(self):
        stub, packed = self.stub, self.packed
        self.assertEqual([s["name"] for s in packed.sections], [s["name"] for s in stub.sections])
        for s in stub.sections:
            if s["name"] != ".rsrc":
                self.assertEqual(packed.raw(s["name"]), stub.raw(s["name"]), s["name"])
        stub_resources, _ = stub.resources()
        packed_resources, _ = packed.resources()
        for leaf, value in stub_resources.items():
            self.assertEqual(packed_resources[leaf], value, leaf)
        # Headers: only what the new resource section changes.
        changed = {packed.opt + 8, packed.opt + 56, packed.opt + 64,  # initialized data,
                   packed.opt + 96 + 8 * 2 + 4,  # image size, checksum, resource size,
                   packed.opt + 96 + 8 * 5}  # relocations' address
        for s in (packed.section(".rsrc"), packed.section(".reloc")):
            at = packed.section_table + 40 * packed.sections.index(s)
            changed |= {at + 8, at + 12, at + 16, at + 20}
        headers = stub.field(60)
        for offset in range(0, headers, 4):
            if offset not in changed:
                self.assertEqual(packed.data[offset:offset + 4], stub.data[offset:offset + 4],
                                 "header bytes at 0x%x" % offset)

    def test_settings_and_version_information_name_the_payload(self):
        packed, _ = self.packed.resources()
        versions, table, strings, translation = version_information(packed[VERSION_INFO][0])
        self.assertEqual(versions, (DEMO_VERSION, DEMO_VERSION))
        self.assertEqual(table, "040904B0")
        self.assertEqual(strings, {"ProductName": "Tarvik Updater",
                                   "FileDescription": "Tarvik Updater installer",
                                   "FileVersion": DEMO_VERSION, "ProductVersion": DEMO_VERSION})
        self.assertEqual(translation, (0x0409, 1200))


class Headers(Scratch):
    """The headers of packed images describe them as the loader and signing tools
    read them."""

    def images(self):
        payload = release_payload(self.path("payload"), "3.1.4.15", [("a/b.txt", b"x" * 7777)])
        out = self.path("with-company.exe")
        self.pack(payload, out, "--company", "Quenza Test Ltd")
        return [PACKED, out]

    def test_layout_sizes_directories_and_checksum_are_consistent(self):
        for path in self.images():
            with self.subTest(os.path.basename(path)):
                image = Image(read(path))
                section_alignment, file_alignment = image.field(32), image.field(36)
                sections = image.sections
                self.assertEqual(sections[0]["va"] % section_alignment, 0)
                for earlier, later in zip(sections, sections[1:]):
                    self.assertEqual(later["va"], align(earlier["va"] + max(
                        earlier["vsize"], earlier["rsize"]), section_alignment), later["name"])
                with_data = [s for s in sections if s["rsize"]]
                self.assertEqual(with_data[0]["rptr"], image.field(60))
                for earlier, later in zip(with_data, with_data[1:]):
                    self.assertEqual(later["rptr"], earlier["rptr"] + earlier["rsize"],
                                     later["name"])
                for s in with_data:
                    self.assertEqual(s["rptr"] % file_alignment, 0, s["name"])
                    self.assertEqual(s["rsize"] % file_alignment, 0, s["name"])
                    self.assertGreaterEqual(s["rsize"], s["vsize"], s["name"])
                self.assertEqual(len(image.data), with_data[-1]["rptr"] + with_data[-1]["rsize"])
                last = sections[-1]
                self.assertEqual(image.field(56), align(last["va"] + last["vsize"],
                                                        section_alignment))
                self.assertEqual(image.field(8), sum(
                    s["rsize"] for s in sections if s["flags"] & 0x40))
                for index in range(16):
                    rva, size = image.directory(index)
                    if rva == 0 or index == 4:
                        continue
                    inside = [s for s in sections
                              if s["va"] <= rva and rva + size <= s["va"] + s["vsize"]]
                    self.assertEqual(len(inside), 1, "data directory %d" % index)
                self.assertEqual(image.directory(2)[0], image.section(".rsrc")["va"])
                self.assertEqual(image.directory(5), (image.section(".reloc")["va"],
                                                      Image(read(STUB)).directory(5)[1]))
                self.assertEqual(image.field(64), checksum(image.data, image.opt + 64))

    def test_relocations_patch_only_what_did_not_move(self):
        image = Image(read(PACKED))
        rva, size = image.directory(5)
        data = image.data[image.offset(rva):image.offset(rva) + size]
        self.assertEqual(data, Image(read(STUB)).raw(".reloc")[:size])
        at, targets = 0, []
        while at < size:
            page, block = struct.unpack_from("<II", data, at)
            targets += [page + (e & 0xFFF) for e, in struct.iter_unpack("<H", data[at + 8:
                                                                                  at + block])
                        if e >> 12]
            at += block
        self.assertTrue(targets)
        self.assertLess(max(targets) + 4, image.section(".rsrc")["va"])

    @unittest.skipUnless(shutil.which("osslsigncode") and shutil.which("openssl"),
                         "osslsigncode and openssl are needed to sign")
    def test_signing_tools_accept_the_packed_image(self):
        key, cert = signing.make_signer(self.dir)
        for path in self.images():
            with self.subTest(os.path.basename(path)):
                unsigned = signing.verify(path, cert)
                # Their own checksum: one line when the header agrees, two when not.
                self.assertIn(b"PE checksum   : %08X" % Image(read(path)).field(64),
                              unsigned.stdout)
                self.assertNotIn(b"Calculated PE checksum", unsigned.stdout)
                signed = self.path("signed.exe")
                signing.sign(path, signed, key, cert)
                result = signing.verify(signed, cert)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class Atomicity(Scratch):
    """Outputs are whole or absent."""

    def two_payloads(self):
        payloads = []
        for letter in "ab":
            files = [("data/%s%02d.bin" % (letter, i), (letter * 40000).encode() + bytes([i]))
                     for i in range(60)]
            payloads.append(release_payload(self.path("payload-" + letter),
                                            "1.0.0." + str(ord(letter)), files))
        return payloads

    def start(self, payload, out):
        return subprocess.Popen([sys.executable, MAKE_INSTALLER, "--payload", payload, "--out",
                                 out, "--stub", STUB], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def test_two_packs_at_once_each_carry_their_own_payload(self):
        payloads = self.two_payloads()
        os.mkdir(self.path("out"))
        outs = [self.path("out", "a.exe"), self.path("out", "b.exe")]
        packs = [self.start(payload, out) for payload, out in zip(payloads, outs)]
        for pack in packs:
            _, err = pack.communicate()
            self.assertEqual(pack.returncode, 0, err)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["a.exe", "b.exe"])
        for payload, out in zip(payloads, outs):
            leaves, _ = Image(read(out)).resources()
            self.assertEqual(records_of(leaves), payload_files(payload))

    def test_two_packs_at_once_into_one_file_leave_one_whole_image(self):
        payloads = self.two_payloads()
        whole = []
        for index, payload in enumerate(payloads):
            self.pack(payload, self.path("alone-%d.exe" % index))
            whole.append(read(self.path("alone-%d.exe" % index)))
        os.mkdir(self.path("out"))
        out = self.path("out", "same.exe")
        packs = [self.start(payload, out) for payload in payloads]
        for pack in packs:
            _, err = pack.communicate()
            self.assertEqual(pack.returncode, 0, err)
        self.assertIn(read(out), whole)
        self.assertEqual(os.listdir(self.path("out")), ["same.exe"])

    def test_a_pack_that_runs_while_another_is_halfway_through_writing(self):
        # Two packs at once meet at whatever point the scheduler picks; here the second
        # runs whole at the moment the first has written half its records, the hook
        # choosing only that moment.
        payloads = self.two_payloads()
        original = payload_records.write_record
        for what, second_out in (("into another file", "b.exe"), ("into the same file", "a.exe")):
            with self.subTest(what):
                out_dir = self.path("out " + what)
                os.mkdir(out_dir)
                reads = []

                def meanwhile(out, archive_path, source, st):
                    reads.append(archive_path)
                    if len(reads) == 30:
                        self.pack(payloads[1], os.path.join(out_dir, second_out))
                    return original(out, archive_path, source, st)

                payload_records.write_record = meanwhile
                try:
                    pack_installer.pack(STUB, os.path.join(out_dir, "a.exe"),
                                        payload=payloads[0], release=True)
                finally:
                    payload_records.write_record = original
                self.assertGreater(len(reads), 30)
                self.assertEqual(sorted(os.listdir(out_dir)), sorted({"a.exe", second_out}))
                leaves, _ = Image(read(os.path.join(out_dir, "a.exe"))).resources()
                self.assertTrue(records_of(leaves) == payload_files(payloads[0]))
                if second_out != "a.exe":
                    leaves, _ = Image(read(os.path.join(out_dir, second_out))).resources()
                    self.assertTrue(records_of(leaves) == payload_files(payloads[1]))

    def test_a_failed_pack_leaves_no_file_and_an_earlier_output_as_it_was(self):
        # A payload file that vanishes or grows after the checks, while the image is
        # being written: the hook only times the change, which is made to the real
        # file, and the packer's real read then meets it.
        cases = [
            ("a payload file vanished", lambda path: os.unlink(path),
             "last.bin: the file does not exist"),
            ("a payload file grew", lambda path: put(path, read(path) + b"more"),
             "changed while being read"),
            ("a payload file shrank", lambda path: put(path, read(path)[:-1]),
             "changed while being read"),
        ]
        original = payload_records.write_record
        for what, change, message in cases:
            for earlier in (None, b"an earlier installer"):
                with self.subTest(what, earlier_output=earlier is not None):
                    payload = release_payload(self.path(what, "payload"),
                                              files=[("z/last.bin", b"z" * 5000)])
                    out_dir = self.path(what, "out-%s" % bool(earlier))
                    os.makedirs(out_dir)
                    out = os.path.join(out_dir, "setup.exe")
                    if earlier:
                        put(out, earlier)
                    target = os.path.join(payload, "z", "last.bin")

                    def sabotaged(out, archive_path, source, st):
                        if os.path.abspath(source) == os.path.abspath(target):
                            change(source)
                        return original(out, archive_path, source, st)

                    payload_records.write_record = sabotaged
                    try:
                        with self.assertRaises(payload_records.PayloadError) as raised:
                            pack_installer.pack(STUB, out, payload=payload, release=True)
                    finally:
                        payload_records.write_record = original
                    self.assertIn(message, str(raised.exception))
                    if earlier:
                        self.assertEqual(read(out), earlier)
                        self.assertNothingWritten(out_dir, allowed=["setup.exe"])
                    else:
                        self.assertNothingWritten(out_dir)
                    shutil.rmtree(self.path(what))

    def test_unchanged_output_is_left_alone(self):
        payload = release_payload(self.path("payload"))
        out = self.path("setup.exe")
        self.pack(payload, out)
        os.utime(out, (1_000_000_000, 1_000_000_000))
        result = self.pack(payload, out)
        self.assertIn("%s already holds this installer; left untouched" % out, result.stdout)
        self.assertEqual(os.stat(out).st_mtime, 1_000_000_000)
        put(os.path.join(payload, "new.txt"), b"new")
        self.pack(payload, out)
        self.assertNotEqual(os.stat(out).st_mtime, 1_000_000_000)
        self.assertIn(b".\\new.txt", records_of(Image(read(out)).resources()[0]))


class StatsHost(Scratch):
    BAD = [
        ("https://stats.example/", "scheme"),
        ('a"b', "'\"'"),
        ("host:80", "port"),
        ("a b", "space"),
        ("", "empty"),
        ("a" * 63 + "." + "b" * 63 + "." + "c" * 63 + "." + "d" * 62, "254 characters"),
        ("stats..example", "empty part"),
        # Host names forbid a hyphen at either end of a part.
        ("-stats.example.com", 'its part "-stats" starts with a hyphen'),
        ("stats-.example.com", 'its part "stats-" ends with a hyphen'),
        ("stats.example.-com", 'its part "-com" starts with a hyphen'),
        ("stats.example.com-", 'its part "com-" ends with a hyphen'),
        ("-", 'its part "-" starts with a hyphen'),
    ]
    GOOD = ["stats.example.com", "a-b.c", "xn--bcher-kva.example.com", "a--b.c",
            "a" * 63 + "." + "b" * 63 + "." + "c" * 63 + "." + "d" * 61]

    def test_a_bad_host_is_refused_before_anything_is_read_or_written(self):
        # The payload and stub do not exist either: only the host can be what is
        # refused, so it is checked first.
        # The "=" form: as a word of its own, a host that starts with "-" looks like an
        # option, and an empty one is no value (make-installer's usage errors).
        for tool in (MAKE_INSTALLER, PACK):
            for host, reason in self.BAD:
                with self.subTest(os.path.basename(tool), host=host):
                    out = self.path("new-folder", "setup.exe")
                    result = run(tool, "--payload", self.path("missing"), "--stub",
                                 self.path("missing.exe"), "--out", out,
                                 "--stats-host=" + host)
                    self.assertNotIn("missing", result.stderr)
                    self.assertFalse(os.path.exists(self.path("new-folder")))
                    if tool == MAKE_INSTALLER and not host:
                        self.assertEqual(result.returncode, 2, result.stdout)
                        self.assertIn("--stats-host needs a value; it is empty", result.stderr)
                        continue
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn('"%s" is not a host name' % host, result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertIn(HOST_IS, result.stderr)

    def test_good_hosts_reach_the_settings_and_the_report(self):
        payload = release_payload(self.path("payload"), "0.0.0.0")
        for host in self.GOOD:
            with self.subTest(host=host[:20]):
                out = self.path("setup.exe")
                result = self.pack(payload, out, "--stats-host", host)
                leaves, _ = Image(read(out)).resources()
                self.assertEqual(leaves[SETTINGS][0], settings_bytes(host, "0.0.0.0", leaves))
                self.assertIn("statistics host: %s\n" % host, result.stdout)

    def test_the_default_host_is_said_to_reach_nobody(self):
        payload = release_payload(self.path("payload"))
        result = self.pack(payload, self.path("setup.exe"))
        self.assertIn("statistics host: %s (the default test host: its pings reach nobody"
                      % DEFAULT_HOST, result.stdout)
        leaves, _ = Image(read(self.path("setup.exe"))).resources()
        self.assertEqual(leaves[SETTINGS][0], settings_bytes(DEFAULT_HOST, DEMO_VERSION, leaves))


class Version(Scratch):
    def test_the_version_folder_gives_the_version(self):
        cases = [
            ("0.0.0.0", SETUP),
            ("65535.65535.65535.65535", SETUP),
            ("10.20.300.4000", "tarvikupdatersetup.EXE"),
        ]
        for version, setup_name in cases:
            with self.subTest(version):
                payload = self.path(version)
                put(os.path.join(payload, version, setup_name), program())
                put(os.path.join(payload, UPDATER), program())
                # A folder of another shape, or without the setup program, is no
                # version folder.
                put(os.path.join(payload, "1.2.3.4", "readme.txt"), b"not the setup program")
                out = self.path(version + ".exe")
                result = self.pack(payload, out, "--company", "Quenza Test Ltd")
                leaves, _ = Image(read(out)).resources()
                self.assertEqual(leaves[SETTINGS][0], settings_bytes(DEFAULT_HOST, version, leaves))
                versions, _, strings, _ = version_information(leaves[VERSION_INFO][0])
                self.assertEqual(versions, (version, version))
                self.assertEqual(strings["FileVersion"], version)
                self.assertEqual(strings["ProductVersion"], version)
                self.assertEqual(strings["CompanyName"], "Quenza Test Ltd")
                self.assertIn("version:         %s\n" % version, result.stdout)

    def test_a_payload_without_exactly_one_version_folder_is_refused(self):
        expected = ("one folder at its root named after the version it installs, four numbers "
                    "from 0 to 65535 joined by dots without leading zeros")
        cases = [
            ("none", [UPDATER, "x.dll"], [expected]),
            ("setup program at the root", [SETUP, UPDATER],
             [expected, 'the payload has it at "%s"' % SETUP]),
            ("three numbers", ["2.4.1739/" + SETUP, UPDATER],
             [expected, '"2.4.1739" holds it but is not a version: it has 3 parts']),
            ("a leading zero", ["02.4.1739.5352/" + SETUP, UPDATER],
             ['"02" has a leading zero']),
            ("a number above 65535", ["2.4.65536.1/" + SETUP, UPDATER],
             ['"65536" is above 65535']),
            ("letters", ["2.4.1739.x/" + SETUP, UPDATER], ['"x" is not a number']),
            ("an empty part", ["2.4..5352/" + SETUP, UPDATER], ["an empty part"]),
            ("deeper", ["bin/2.4.1739.5352/" + SETUP, UPDATER],
             ['the payload has it at "bin\\2.4.1739.5352\\%s"' % SETUP]),
            ("two", ["2.4.1739.5352/" + SETUP, "2.5.0.1/" + SETUP, UPDATER],
             ['2 version folders hold the setup program "%s" ("2.4.1739.5352", "2.5.0.1"); '
              'the payload must hold exactly one' % SETUP]),
        ]
        for what, files, messages in cases:
            with self.subTest(what):
                payload = self.path(what)
                for name in files:
                    put(os.path.join(payload, *name.split("/")), program())
                os.makedirs(self.path("out"), exist_ok=True)
                out = self.path("out", "setup.exe")
                result = make_installer("--payload", payload, "--out", out, "--stub", STUB)
                self.assertEqual(result.returncode, 1, result.stdout)
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertNothingWritten(self.path("out"))

    def test_a_test_payload_without_the_setup_program_takes_its_version_from_the_build(self):
        manifest = self.path("manifest")
        put(self.path("a"), b"a")
        put(manifest, b".\\a\ta\n")
        out = self.path("test.exe")
        result = run(PACK, "--stub", STUB, "--manifest", manifest, "--out", out,
                     "--version", "1.2.3.4")
        self.assertEqual(result.returncode, 0, result.stderr)
        leaves, _ = Image(read(out)).resources()
        self.assertEqual(leaves[SETTINGS][0], settings_bytes(DEFAULT_HOST, "1.2.3.4", leaves))
        self.assertEqual(records_of(leaves), {b".\\a": b"a"})
        # Without it the manifest names no version; a version that differs from the
        # folder's is refused.
        result = run(PACK, "--stub", STUB, "--manifest", manifest, "--out", out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no version folder", result.stderr)
        put(manifest, b"9.9.9.9\\%s\ta\n" % SETUP.encode())
        result = run(PACK, "--stub", STUB, "--manifest", manifest, "--out", out,
                     "--version", "1.2.3.4")
        self.assertEqual(result.returncode, 1)
        self.assertIn('differs from the payload\'s version folder "9.9.9.9"', result.stderr)


class Stubs(Scratch):
    def test_images_that_cannot_be_packed_into_are_refused(self):
        stub = read(STUB)
        image = Image(stub)
        signed = bytearray(stub) + bytes(16)
        struct.pack_into("<II", signed, image.opt + 96 + 8 * 4, len(stub), 16)
        unrelocated = bytearray(stub)
        struct.pack_into("<II", unrelocated, image.opt + 96 + 8 * 5, 0, 0)
        cases = [
            ("signed", bytes(signed), "is signed"),
            ("overlay", stub + b"appended", "8 bytes after its last section"),
            ("packed already", read(PACKED), "already carries a payload"),
            ("a section after the resources that is not the relocations", bytes(unrelocated),
             "section .reloc follows the resource section and holds something other than "
             "the base relocations"),
            ("not an image", b"#!/bin/sh\n", "not a Windows executable"),
        ]
        payload = release_payload(self.path("payload"))
        for what, data, message in cases:
            with self.subTest(what):
                put(self.path("stub.exe"), data)
                os.makedirs(self.path("out"))
                result = make_installer("--payload", payload, "--out", self.path("out", "x.exe"),
                                        "--stub", self.path("stub.exe"))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertNothingWritten(self.path("out"))
                os.rmdir(self.path("out"))

    def test_the_stub_beside_the_tool_comes_first_then_the_build_folders(self):
        # A release folder: the tools and, later, the stub; the build folder named by
        # TARVIK_BUILD_DIR gets a stub of its own in between.
        release = self.path("release")
        os.mkdir(release)
        for name in ("make-installer", "pack_installer.py", "pe_resources.py",
                     "payload_records.py", "output_file.py"):
            shutil.copy2(os.path.join(TOOLS, name), release)
        payload = release_payload(self.path("payload"))
        build = self.path("my-build")
        env = dict(os.environ, TARVIK_BUILD_DIR=build)
        tool = os.path.join(release, "make-installer")
        beside = os.path.join(release, "TarvikStub.exe")
        built = os.path.join(build, "bin", "TarvikStub.exe")
        checkout = os.path.join(self.dir, "build", "bin", "TarvikStub.exe")

        result = run(tool, "--payload", payload, "--out", self.path("a.exe"), env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no installer stub: looked for %s, %s, %s" % (beside, built, checkout),
                      result.stderr)
        self.assertFalse(os.path.exists(self.path("a.exe")))
        for stub in (built, beside):
            with self.subTest(stub):
                put(stub, read(STUB))
                result = run(tool, "--payload", payload, "--out", self.path("a.exe"), env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("from the stub %s\n" % stub, result.stdout)


class NamedResources(unittest.TestCase):
    """The stub carries resources by id only; a stub may one day carry named ones, and
    the loader finds a name only where its binary search expects it."""

    def test_named_entries_come_first_in_case_insensitive_order(self):
        stub = read(STUB)
        tree = pe_resources.read_resources(pe_resources.PeImage(stub))
        # Case-sensitive order would put "Beta" and "ZETA" before "_under" before
        # "alpha"; the loader's order upper-cases them first.
        names = ["alpha", "_under", "ZETA", "Beta", "a2"]
        for index, name in enumerate(names):
            tree.set(name, 7, 0, pe_resources.Resource(b"type " + name.encode()))
            tree.set(RT_RCDATA, name, 0x0409, pe_resources.Resource(bytes([index]) * 3))
        tree.set(RT_RCDATA, 2000, 0, pe_resources.Resource(b"by id"))
        leaves, disorder = Image(pe_resources.rewritten(stub, tree)).resources()
        self.assertEqual(disorder, [])
        for index, name in enumerate(names):
            self.assertEqual(leaves[(name, 7, 0)][0], b"type " + name.encode())
            self.assertEqual(leaves[(RT_RCDATA, name, 0x0409)][0], bytes([index]) * 3)
        self.assertEqual(leaves[(RT_RCDATA, 2000, 0)][0], b"by id")

    def test_names_that_differ_only_in_case_are_refused(self):
        stub = read(STUB)
        tree = pe_resources.read_resources(pe_resources.PeImage(stub))
        tree.set(RT_RCDATA, "Payload", 0, pe_resources.Resource(b"1"))
        tree.set(RT_RCDATA, "PAYLOAD", 0, pe_resources.Resource(b"2"))
        with self.assertRaisesRegex(pe_resources.ImageError, "differ only in case"):
            pe_resources.rewritten(stub, tree)


class Compressed(Scratch):
    """--compress: the same records, in one LZMA2 stream. The stream is read back here
    with Python's lzma module and the header with struct, not with the packer's reader."""

    HEADER = struct.Struct("<4sIQII4sI")

    def stream_of(self, image):
        """(header fields, decoded bytes) of the compressed payload in image."""
        import lzma
        import zlib
        leaves, disorder = Image(read(image)).resources()
        self.assertEqual(disorder, [])
        payload = [key for key in leaves if key[0] == RT_RCDATA and key[1] != 1000]
        self.assertEqual(payload, [(RT_RCDATA, 1001, 0)])
        data = leaves[(RT_RCDATA, 1001, 0)][0]
        fields = self.HEADER.unpack_from(data)
        magic, version, size, crc, count, reserved, dictionary = fields
        self.assertEqual((magic, version, reserved), (b"tPAK", 2, bytes(4)))
        self.assertLessEqual(dictionary, 8 << 20)
        self.assertEqual(dictionary, max(4096, min(8 << 20, size)))
        decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA2, "dict_size": dictionary}])
        decoded = decoder.decompress(data[self.HEADER.size:])
        # The stream's end byte is the resource's last.
        self.assertTrue(decoder.eof)
        self.assertEqual(decoder.unused_data, b"")
        self.assertEqual(len(decoded), size)
        self.assertEqual(zlib.crc32(decoded), crc)
        return fields, decoded, leaves

    def test_a_compressed_pack_carries_the_stored_records_in_one_stream(self):
        # Text compresses; the stored pack's records, end to end in id order, are what
        # the stream must decode to, and nothing else in the image may differ.
        text = b"".join(b"<p>line %d of the page, with the words it shares</p>\n" % i
                        for i in range(3000))
        payload = release_payload(self.path("payload"), files=[
            ("HTML/page.html", text), ("HTML/empty.css", b""),
            ("de/tvstrings.mui", text[:20000]), ("fr/tvstrings.mui", text[100:20100])])
        stored, compressed = self.path("stored.exe"), self.path("compressed.exe")
        self.pack(payload, stored)
        result = self.pack(payload, compressed, "--compress")
        stored_leaves, _ = Image(read(stored)).resources()
        records = b"".join(data for (kind, name, _), (data, _) in sorted(stored_leaves.items())
                           if kind == RT_RCDATA and name >= 1001)
        fields, decoded, leaves = self.stream_of(compressed)
        self.assertEqual(decoded, records)
        self.assertEqual(fields[4], len(payload_files(payload)))
        self.assertEqual({k: v for k, v in leaves.items() if k[0] != RT_RCDATA or k[1] < 1001},
                         {k: v for k, v in stored_leaves.items()
                          if k[0] != RT_RCDATA or k[1] < 1001})
        self.assertLess(os.path.getsize(compressed), os.path.getsize(stored) - len(text) // 2)
        self.assertIn("compressed:      ", result.stdout)

    def test_bytes_that_do_not_compress_cost_no_more_than_their_size(self):
        # Random bytes, as packed resources and images are: LZMA alone would make
        # them about 1.5 % larger; the stream stores them in chunks as they are.
        noise = random.Random(18).randbytes(1 << 20)
        payload = release_payload(self.path("payload"), files=[("images/photo.jpg", noise)])
        stored, compressed = self.path("stored.exe"), self.path("compressed.exe")
        self.pack(payload, stored)
        self.pack(payload, compressed, "--compress")
        _, decoded, _ = self.stream_of(compressed)
        self.assertIn(noise, decoded)
        self.assertLessEqual(os.path.getsize(compressed), os.path.getsize(stored) + 512)

    def test_the_dictionary_is_capped_at_8_mb(self):
        # More than 8 MB of payload: the window the installer must allocate stays 8 MB.
        payload = release_payload(self.path("payload"), files=[
            ("big.bin", bytes(9 << 20))])
        out = self.path("setup.exe")
        self.pack(payload, out, "--compress")
        fields, decoded, _ = self.stream_of(out)
        self.assertEqual(fields[6], 8 << 20)
        self.assertGreater(len(decoded), 9 << 20)

    def test_inspect_reads_the_decoded_records_and_the_damage(self):
        payload = self.path("payload")
        put(os.path.join(payload, DEMO_VERSION, SETUP), b"MZ setup" * 100)
        put(os.path.join(payload, "readme.txt"), b"read me " * 1000)
        out = self.path("no-updater.exe")
        # The packer without the release checks, as the build packs test images.
        result = run(PACK, "--stub", STUB, "--payload", payload, "--out", out, "--compress")
        self.assertEqual(result.returncode, 0, result.stderr)
        info = run(os.path.join(TOOLS, "installer-info"), "--json", out)
        self.assertEqual(info.returncode, 1, info.stderr)
        import json
        facts = json.loads(info.stdout)
        self.assertEqual(facts["payload_form"]["form"], "compressed")
        self.assertLess(facts["payload_form"]["ratio"], 0.5)
        self.assertEqual(sorted(r["path"] for r in facts["records"]),
                         [".\\readme.txt", DEMO_VERSION + "\\" + SETUP])
        self.assertTrue(facts["well_formed"])
        self.assertTrue(any('"TarvikUpdater.exe" is missing' in p for p in facts["problems"]))
        # One bit of the stream flipped: the installer would stop with 13.
        data = bytearray(read(out))
        leaves, _ = Image(bytes(data)).resources()
        resource = leaves[(RT_RCDATA, 1001, 0)][0]
        at = bytes(data).find(resource)
        data[at + 32 + len(resource) // 3] ^= 0x04
        damaged = self.path("damaged.exe")
        put(damaged, bytes(data))
        info = run(os.path.join(TOOLS, "installer-info"), damaged)
        self.assertEqual(info.returncode, 1)
        self.assertIn("the compressed payload is damaged", info.stdout)
        self.assertIn("stops there with 13", info.stdout)


class ReleaseTool(Scratch):
    def test_help_says_how_to_use_it(self):
        for tool, options in ((MAKE_INSTALLER, ["--payload", "--out", "--stats-host",
                                                "--company", "--stub"]),
                              (PACK, ["--stub", "--payload", "--manifest", "--out",
                                      "--stats-host", "--company", "--release"])):
            with self.subTest(os.path.basename(tool)):
                result = run(tool, "--help")
                self.assertEqual(result.returncode, 0)
                self.assertIn("usage:", result.stdout)
                for option in options:
                    self.assertIn(option, result.stdout)

    def test_usage_errors_exit_2_and_name_the_fault(self):
        payload = release_payload(self.path("payload"))
        os.mkdir(self.path("out"))
        out = self.path("out", "setup.exe")
        cases = [
            # (arguments, what the message says)
            (["--payload", payload], "required: --out"),
            (["--out", out], "required: --payload"),
            (["--payload", payload, "--out", out, "--colour", "red"], "unknown option --colour"),
            (["--payload", payload, "--out", out, "extra"], "unrecognized argument: extra"),
            (["--payload", payload, "--out", out, "--out", out], "--out is given twice"),
            (["--payload", payload, "--out"], "--out needs a value"),
            (["--out", "--payload", payload], "--out needs a value"),
            # A value that looks like an option is one forgotten: "--out --compress"
            # wrote a file named "--compress".
            (["--payload", payload, "--out", "--compress"],
             '--out needs a value; "--compress" looks like an option'),
            (["--payload", payload, "--out", "-x.exe"],
             '--out needs a value; "-x.exe" looks like an option'),
            (["--payload", payload, "--out", out, "--stats-host", "-stats.example.com"],
             '--stats-host needs a value; "-stats.example.com" looks like an option'),
            # An empty value wrote into the folder above the output's.
            (["--payload", payload, "--out="], "--out needs a value; it is empty"),
            (["--payload", payload, "--out", ""], "--out needs a value; it is empty"),
            (["--payload=", "--out", out], "--payload needs a value; it is empty"),
            (["--payload", payload, "--out", out, "--stub="], "--stub needs a value; it is empty"),
            (["--payload", payload, "--out", out, "--company="],
             "--company needs a value; it is empty"),
        ]
        for args, message in cases:
            with self.subTest(args=args[-2:]):
                result = run(MAKE_INSTALLER, *args, "--stub", STUB, cwd=self.path("out"))
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn("usage: make-installer", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNothingWritten(self.path("out"))
                self.assertNothingWritten(self.dir, allowed=["out", "payload"])
        # Both spellings of a value are taken.
        result = make_installer("--payload=" + payload, "--out", out, "--stub=" + STUB,
                                "--stats-host=pings.example.com")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("statistics host: pings.example.com\n", result.stdout)

    def test_bad_payload_is_refused_before_anything_is_written(self):
        payload = self.path("payload")
        release_payload(payload, files=[("fine.txt", b"ok"), ("sub/r\u00e9sum\u00e9.txt", b"x")])
        os.mkdir(self.path("out"))
        out = self.path("out", "setup.exe")
        result = make_installer("--payload", payload, "--out", out, "--stub", STUB)
        self.assertEqual(result.returncode, 1)
        self.assertIn("r\u00e9sum\u00e9.txt", result.stderr)
        self.assertNothingWritten(self.path("out"))

    def test_payload_that_would_fail_every_run_is_refused(self):
        # Well-formed records, but the installer would find no updater to start, and a
        # path too long for many users' %TEMP%; the build's test packs take it.
        payload = self.path("payload")
        put(os.path.join(payload, DEMO_VERSION, SETUP), program(b"setup"))
        put(os.path.join(payload, "bin", UPDATER), program(b"updater"))
        put(os.path.join(payload, "html", "p" * 190), b"<p>")
        os.mkdir(self.path("out"))
        out = self.path("out", "setup.exe")
        result = make_installer("--payload", payload, "--out", out, "--stub", STUB)
        self.assertEqual(result.returncode, 1)
        self.assertIn('"TarvikUpdater.exe" is missing', result.stderr)
        self.assertIn("p" * 190, result.stderr)
        self.assertNothingWritten(self.path("out"))
        result = run(PACK, "--stub", STUB, "--payload", payload, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_the_report_says_what_was_packed(self):
        payload = release_payload(self.path("payload"), "7.0.0.1", [("a.txt", b"12345")])
        out = self.path("setup.exe")
        result = self.pack(payload, out, "--stats-host", "pings.example.com")
        size = os.path.getsize(out)
        files = payload_files(payload)
        content = sum(map(len, files.values()))
        for line in ["make-installer: wrote %s" % out,
                     "payload:         3 files, {:,} content bytes ({:,} bytes of records) from {}"
                     .format(content, content + sum(24 + len(path) for path in files), payload),
                     "version:         7.0.0.1",
                     "statistics host: pings.example.com\n",
                     "image:           {:,} bytes".format(size),
                     "took:            "]:
            self.assertIn(line, result.stdout)


def tree_state(root):
    """{relative path: what it is} of everything under root: a file's bytes, or the kind
    of anything else; so that a refused pack can be seen to have changed nothing."""
    state = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                what = read(path)
            elif stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(path))
            else:
                what = ("kind", stat.S_IFMT(st.st_mode), st.st_rdev)
            state[os.path.relpath(path, root)] = what
    return state


class OutputGuards(Scratch):
    """An output that would destroy or feed an input, or that is no place for a file, is
    refused before anything is read or written, with a message naming it. Before, each
    of these packed with exit 0 (or hung): the stub or a payload file was replaced by the
    installer, the next pack carried the previous installer, /dev/null became a regular
    file, a FIFO hung the tool and its temporary file stayed."""

    def setUp(self):
        super().setUp()
        release_payload(self.path("payload"), files=[("TarvikRepair.exe", program(b"repair"))])
        put(self.path("s.exe"), read(STUB))
        os.symlink("s.exe", self.path("link.exe"))
        # A release folder: the tools and the stub beside them, found without --stub.
        os.mkdir(self.path("rel"))
        for name in ("make-installer", "pack_installer.py", "pe_resources.py",
                     "payload_records.py", "output_file.py", "compressed_payload.py"):
            shutil.copy2(os.path.join(TOOLS, name), self.path("rel"))
        put(self.path("rel", "TarvikStub.exe"), read(STUB))
        put(self.path("src", "a.txt"), b"a")
        put(self.path("src", "b.txt"), b"b")
        put(self.path("m.txt"), b"a.txt\tsrc/a.txt\nsub\\b.txt\tsrc/b.txt\n")
        os.mknod(self.path("dev"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.mkfifo(self.path("fifo"))
        os.mkdir(self.path("folder"))
        put(self.path("afile"), b"a file, not a folder")

    # (what, pack's arguments, what the message says). Paths are relative to the scratch
    # folder, where the tools run. "beside" packs with the release folder's own stub.
    CASES = [
        ("the stub found beside the tool", dict(stub="beside", out="rel/TarvikStub.exe"),
         "--out rel/TarvikStub.exe is the stub"),
        ("the stub given", dict(out="s.exe"), "--out s.exe is the stub"),
        ("the stub by another path", dict(out="rel/../s.exe"), "--out rel/../s.exe is the stub"),
        ("the stub a symbolic link leads to", dict(stub="link.exe", out="s.exe"),
         "--out s.exe is the stub"),
        ("a file of the payload", dict(out="payload/TarvikRepair.exe"),
         "--out payload/TarvikRepair.exe is inside the payload folder payload"),
        ("a new file in the payload folder", dict(out="payload/2.4.1739.5352/Setup.exe"),
         "--out payload/2.4.1739.5352/Setup.exe is inside the payload folder payload"),
        ("the payload folder", dict(out="payload"), "payload is a folder, not a file"),
        ("a device", dict(out="dev"), "dev is a character device, not a file"),
        ("a FIFO", dict(out="fifo"), "fifo is a FIFO (named pipe), not a file"),
        ("a folder", dict(out="folder"), "folder is a folder, not a file"),
        ("a folder, written with a slash", dict(out="folder/"), '--out "folder/" names a folder'),
        ("a file in a folder that does not exist", dict(out="missing/setup.exe"),
         "missing/setup.exe: the folder {dir}/missing does not exist"),
        ("a file in a folder that is a file", dict(out="afile/setup.exe"),
         "afile/setup.exe: the folder {dir}/afile does not exist as a folder"),
        ("an option's name", dict(out="--compress"), '--out "--compress" looks like an option'),
        ("nothing", dict(out=""), "--out is empty"),
        ("the manifest", dict(manifest="m.txt", out="m.txt"), "--out m.txt is the manifest"),
        ("a file the manifest names", dict(manifest="m.txt", out="src/a.txt"),
         "--out src/a.txt is the payload file"),
        ("a file the manifest names, by another path",
         dict(manifest="m.txt", out="./src/../src/b.txt"),
         "--out ./src/../src/b.txt is the payload file"),
    ]

    def commands(self, kwargs):
        """(tool, arguments) of each command line that can be given this pack."""
        stub = kwargs.get("stub", "s.exe")
        source = ["--manifest", kwargs["manifest"]] if "manifest" in kwargs else \
            ["--payload", "payload"]
        out = "--out=" + kwargs["out"]
        commands = []
        if stub == "beside":
            return [(os.path.join(self.dir, "rel", "make-installer"), source + [out])]
        if "manifest" not in kwargs and kwargs["out"]:
            commands.append((MAKE_INSTALLER, source + [out, "--stub", stub]))
        commands.append((PACK, source + [out, "--stub", stub] +
                         ([] if "manifest" in kwargs else ["--release"])))
        return commands

    def test_outputs_that_would_destroy_or_feed_an_input_or_are_no_file_are_refused(self):
        before = tree_state(self.dir)
        for what, kwargs, message in self.CASES:
            message = message.replace("{dir}", self.dir)
            for tool, args in self.commands(kwargs):
                with self.subTest(what, tool=os.path.basename(tool)):
                    try:
                        result = run(tool, *args, cwd=self.dir, timeout=60)
                    except subprocess.TimeoutExpired:
                        self.fail("the pack hung")
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertEqual(tree_state(self.dir), before)
        self.assertTrue(stat.S_ISCHR(os.stat(self.path("dev")).st_mode))
        self.assertTrue(stat.S_ISFIFO(os.stat(self.path("fifo")).st_mode))

    def test_the_output_is_refused_before_anything_is_read(self):
        # In the process itself: neither the stub nor a payload file is opened, and a
        # payload folder is not even listed, before the output is refused.
        def forbidden(*args, **kwargs):
            raise AssertionError("read before the output was checked")

        originals = (payload_records.collect, payload_records.write_record,
                     pack_installer.stub_tree)
        cwd = os.getcwd()
        os.chdir(self.dir)
        self.addCleanup(os.chdir, cwd)
        for what, kwargs, message in self.CASES:
            message = message.replace("{dir}", self.dir)
            with self.subTest(what):
                kwargs = dict(kwargs)
                if kwargs.get("stub") == "beside":
                    kwargs["stub"] = "rel/TarvikStub.exe"
                kwargs.setdefault("stub", "s.exe")
                if "manifest" not in kwargs:
                    kwargs["payload"] = "payload"
                    payload_records.collect = forbidden  # not even listed
                payload_records.write_record = forbidden
                pack_installer.stub_tree = forbidden
                try:
                    with self.assertRaises(pack_installer.Refusal) as refused:
                        pack_installer.pack(kwargs.pop("stub"), kwargs.pop("out"), **kwargs)
                finally:
                    (payload_records.collect, payload_records.write_record,
                     pack_installer.stub_tree) = originals
                self.assertIn(message, str(refused.exception))

    def test_an_output_beside_the_payload_is_written(self):
        # What the guards leave: a new file, a regular file replaced, a file beside
        # the payload folder whose name starts like it.
        for out in ("new.exe", "payload.exe", "folder/setup.exe"):
            with self.subTest(out):
                result = run(MAKE_INSTALLER, "--payload", "payload", "--out", out, "--stub",
                             "s.exe", cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                result = run(MAKE_INSTALLER, "--payload", "payload", "--out", out, "--stub",
                             "s.exe", "--company", "Other", cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("wrote %s" % out, result.stdout)


class Collisions(Scratch):
    """Two paths that are one file to Windows, or a path that needs a folder where
    another record is a file: the installer would write one over the other, or fail on
    every run. Before, each packed with exit 0."""

    def test_paths_that_are_one_file_to_windows_are_refused_naming_both(self):
        put(self.path("src"), b"x")
        cases = [
            # (what, files of a payload folder, or manifest lines, what the message names)
            ("a file and a folder whose names differ in case", ["dir", "Dir/x.txt"], None,
             ['"Dir\\x.txt" needs a folder "Dir"', '".\\dir" (from %s) is a file'
              % os.path.join("payload", "dir")]),
            ("a file and a folder, in folders", ["a/B", "A/b/c.txt"], None,
             ['"A\\b\\c.txt" needs a folder "A\\b"', '"a\\B"']),
            ("a leading .\\ and none", None, [b".\\a.txt", b"a.txt"],
             ['archive path "a.txt" and ".\\a.txt"', "are one file to Windows"]),
            ("case, in a manifest", None, [b"Dir\\A.TXT", b"dir\\a.txt"],
             ['archive path "dir\\a.txt" and "Dir\\A.TXT"']),
            ("a file where a folder is needed", None, [b"x", b"x\\y"],
             ['"x\\y" needs a folder "x"', '"x" (from']),
            ("the other order, another case", None, [b"X\\y\\z", b".\\x"],
             ['"X\\y\\z" needs a folder "X"', '".\\x" (from']),
            ("deeper", None, [b"a\\b\\c", b"a\\B"], ['"a\\b\\c" needs a folder "a\\b"']),
        ]
        for what, files, lines, messages in cases:
            for tool in (MAKE_INSTALLER, PACK):
                if files is None and tool == MAKE_INSTALLER:
                    continue
                with self.subTest(what, tool=os.path.basename(tool)):
                    shutil.rmtree(self.path("payload"), ignore_errors=True)
                    payload = release_payload(self.path("payload"))
                    if files is not None:
                        for name in files:
                            put(os.path.join(payload, *name.split("/")), b"x")
                        source = ["--payload", "payload"]
                    else:
                        put(self.path("m.txt"), b"".join(line + b"\tsrc\n" for line in lines))
                        source = ["--manifest", "m.txt", "--version", "1.0.0.0"]
                    os.makedirs(self.path("out"), exist_ok=True)
                    result = run(tool, *source, "--out", "out/setup.exe", "--stub", STUB,
                                 cwd=self.dir)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    for message in messages:
                        self.assertIn(message, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertNothingWritten(self.path("out"))

    def test_only_a_test_image_may_carry_conflicting_paths_and_only_when_asked(self):
        # The build packs one such installer on purpose, to test how a run meets the
        # conflict; a shipped one never carries it.
        put(self.path("src"), b"x")
        put(self.path("m.txt"), b"x\tsrc\nx\\y\tsrc\n")
        source = ["--manifest", "m.txt", "--version", "1.0.0.0", "--stub", STUB]
        for what, extra, status in [("asked for", ["--allow-path-conflicts"], 0),
                                    ("not asked for", [], 1),
                                    ("asked for, with the release checks",
                                     ["--allow-path-conflicts", "--release"], 2)]:
            with self.subTest(what):
                out = self.path("out-%d.exe" % status)
                result = run(PACK, *source, "--out", out, *extra, cwd=self.dir)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(os.path.exists(out), status == 0)
                self.assertNotIn("Traceback", result.stderr)

    def test_paths_that_only_share_a_folder_are_packed(self):
        # "Dir" and "dir" are one folder to Windows: files in it that differ are fine.
        payload = release_payload(self.path("payload"), files=[
            ("Dir/a.txt", b"a"), ("dir/b.txt", b"b"), ("x/y", b"y"), ("x/z/w", b"w"),
            ("ab", b"ab"), ("a/b", b"b")])
        result = make_installer("--payload", payload, "--out", self.path("setup.exe"),
                                "--stub", STUB)
        self.assertEqual(result.returncode, 0, result.stderr)


class WindowsPrograms(Scratch):
    """The two programs the installer starts must be programs 32-bit Windows starts: a
    text file packed with exit 0 before, and every run then failed with 193."""

    def test_programs_windows_cannot_start_are_refused_naming_them(self):
        setup_path = os.path.join("payload", DEMO_VERSION, SETUP)
        updater_path = os.path.join("payload", UPDATER)
        cases = [
            # (what, setup program, updater, messages)
            ("a text file as the setup program", b"echo setup\r\n", program(),
             ['%s: the setup program "%s\\%s" cannot be started: it is not a Windows program'
              % (setup_path, DEMO_VERSION, SETUP)]),
            ("a text file as the updater", program(), b"just text",
             ['%s: the updater program "%s" cannot be started: it is not a Windows program'
              % (updater_path, UPDATER)]),
            ("both", b"", b"MZ", ["%s: the setup program" % setup_path,
                                  "%s: the updater program" % updater_path]),
            ("an MZ header without a PE header", b"MZ" + bytes(200), program(),
             ["no PE header where its DOS header points"]),
            ("a 64-bit program", program(machine=0x8664, magic=0x20B), program(),
             ["it is not a 32-bit x86 program (machine 0x8664"]),
            ("a DLL", program(), program(characteristics=0x2102),
             ["it is a library (DLL)"]),
        ]
        os.mkdir(self.path("out"))
        for what, setup, updater, messages in cases:
            with self.subTest(what):
                shutil.rmtree(self.path("payload"), ignore_errors=True)
                put(self.path("payload", DEMO_VERSION, SETUP), setup)
                put(self.path("payload", UPDATER), updater)
                result = run(MAKE_INSTALLER, "--payload", "payload", "--out", "out/setup.exe",
                             "--stub", STUB, cwd=self.dir)
                self.assertEqual(result.returncode, 1, result.stdout)
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertIn("every run would fail", result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), len(messages), result.stderr)
                self.assertNothingWritten(self.path("out"))
                # The build's test images, packed without the release checks, take them.
                result = run(PACK, "--payload", "payload", "--out", "out/test.exe", "--stub",
                             STUB, cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                os.unlink(self.path("out", "test.exe"))


def sparse(path, size):
    """A file of size bytes that takes no room on the disk."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def make_deep(root, depth, name="d"):
    """depth folders, one in the other, with a file in the last; made through folder
    handles, since a path that long is more than the system takes in one piece (and
    os.makedirs recurses as deep)."""
    os.makedirs(root, exist_ok=True)
    handle = os.open(root, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.mkdir(name, dir_fd=handle)
            inner = os.open(name, os.O_RDONLY, dir_fd=handle)
            os.close(handle)
            handle = inner
        os.close(os.open("f.txt", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=handle))
    finally:
        os.close(handle)


class NoTracebacks(Scratch):
    """Each of these ended in a Python traceback (or, for a missing file, a bare
    "No such file or directory"): each is a sentence now, exit 1, before the payload is
    read, and nothing is written."""

    def test_each_fault_is_one_sentence(self):
        G = 1 << 30
        cases = [
            # (what, files: (relative path, sparse size or content), command's source
            #  arguments, extra arguments, what the message says)
            ("a file of 4 GiB", [("big.bin", 4 * G)], None, [],
             "big.bin: the file is 4,294,967,296 bytes; a payload record holds at most "
             "4,294,967,295 bytes"),
            ("a file of 4 GiB, compressed", [("big.bin", 4 * G)], None, ["--compress"],
             "a payload record holds at most 4,294,967,295 bytes"),
            ("a file just under 4 GiB", [("big.bin", 4 * G - 100)], None, [],
             "32-bit Windows maps a program's whole image into the 2 GiB of address space"),
            ("over 4 GiB in all", [("a.bin", 5 * G // 2), ("b.bin", 5 * G // 2)], None, [],
             "so an image of 2 GiB or more never starts: pack with --compress"),
            ("2 GiB in all", [("a.bin", 2 * G)], None, [], "never starts"),
            ("a NUL byte in a manifest's source", [],
             b".\\a.txt\tsrc/a\0b\n", [], "m.txt:1: the source file's name holds a NUL byte"),
            ("a NUL byte in a manifest's archive path", [],
             b".\\a\0.txt\tsrc\n", [], "the archive path holds bytes that are not printable"),
            ("a missing file in a manifest", [], b".\\a.txt\tnothing-here\n", [],
             "nothing-here: the file does not exist"),
            ("a missing manifest", [], "no-manifest.txt", [],
             "no-manifest.txt: the manifest does not exist"),
            ("a missing payload folder", [], "no-payload", [],
             "no-payload: the payload folder does not exist"),
            ("a missing stub", [], None, ["--stub", "no-stub.exe"],
             "no-stub.exe: the stub does not exist"),
            ("a manifest that is a folder", [], "src-folder", [],
             "src-folder: the manifest is a folder, not a file"),
        ]
        put(self.path("src"), b"x")
        os.mkdir(self.path("src-folder"))
        os.mkdir(self.path("out"))
        for what, files, source, extra, message in cases:
            for tool in (MAKE_INSTALLER, PACK):
                if tool == MAKE_INSTALLER and isinstance(source, bytes) or \
                        tool == MAKE_INSTALLER and source in ("no-manifest.txt", "src-folder"):
                    continue
                with self.subTest(what, tool=os.path.basename(tool)):
                    shutil.rmtree(self.path("payload"), ignore_errors=True)
                    payload = release_payload(self.path("payload"))
                    for name, size in files:
                        sparse(os.path.join(payload, name), size)
                    if isinstance(source, bytes):
                        put(self.path("m.txt"), source)
                        args = ["--manifest", "m.txt", "--version", "1.0.0.0"]
                    elif source in ("no-manifest.txt", "src-folder"):
                        args = ["--manifest", source, "--version", "1.0.0.0"]
                    else:
                        args = ["--payload", source or "payload"]
                    if "--stub" not in extra:
                        args += ["--stub", STUB]
                    result = run(tool, *args, *extra, "--out", "out/setup.exe", cwd=self.dir)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(message, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertNotIn("[Errno", result.stderr)
                    self.assertNotIn("No such file or directory", result.stderr)
                    for line in result.stderr.splitlines():
                        self.assertRegex(line, r"^(make-installer|pack_installer\.py): error: ")
                    self.assertNothingWritten(self.path("out"))

    def test_a_payload_too_large_is_refused_before_a_byte_of_it_is_read(self):
        # Before, the whole payload was read (twice, stored) and then struct.error.
        G = 1 << 30
        cases = [
            ("a file of 4 GiB", [4 * G], False, "a payload record holds at most"),
            ("a file of 4 GiB, compressed", [4 * G], True, "a payload record holds at most"),
            ("a file just under 4 GiB", [4 * G - 100], False, "never starts"),
            ("over 4 GiB in all", [5 * G // 2] * 2, False, "never starts"),
        ]

        def forbidden(*args, **kwargs):
            raise AssertionError("a payload file was read")

        original = payload_records.write_record
        for what, sizes, compress, message in cases:
            with self.subTest(what):
                shutil.rmtree(self.path("payload"), ignore_errors=True)
                payload = release_payload(self.path("payload"))
                for index, size in enumerate(sizes):
                    sparse(os.path.join(payload, "big%d.bin" % index), size)
                payload_records.write_record = forbidden
                try:
                    with self.assertRaises((pack_installer.Refusal,
                                            payload_records.PayloadError)) as refused:
                        pack_installer.pack(STUB, self.path("setup.exe"), payload=payload,
                                            release=True, compress=compress)
                finally:
                    payload_records.write_record = original
                self.assertIn(message, str(refused.exception))
                self.assertNothingWritten(self.dir, allowed=["payload"])

    def test_a_thousand_nested_folders_are_refused_without_recursion(self):
        # Before: RecursionError. The folder past which every path is too long is named.
        for depth in (1000, 1500):
            with self.subTest(depth=depth):
                payload = release_payload(self.path("payload-%d" % depth))
                make_deep(payload, depth, "d" * (1 + depth // 1000))
                self.addCleanup(subprocess.run, ["rm", "-rf", payload])
                os.makedirs(self.path("out"), exist_ok=True)
                result = make_installer("--payload", payload, "--out", self.path("out", "x.exe"),
                                        "--stub", STUB)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertNotIn("Traceback", result.stderr)
                self.assertIn("every file in it would have a path of at least", result.stderr)
                self.assertIn("the archive carries paths of at most 259", result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertNothingWritten(self.path("out"))

    def test_a_payload_of_records_just_under_2_gib_is_not_refused_for_its_size(self):
        # The size check itself, without packing 2 GiB: the image the stub and records
        # make is compared with the limit.
        rewrite, _ = pack_installer.stub_tree(STUB, read(STUB))
        limit = pack_installer.MAX_IMAGE_BYTES
        self.assertIsNone(pack_installer.image_size_problem(rewrite, limit - (1 << 20), 10, ""))
        self.assertIsNotNone(pack_installer.image_size_problem(rewrite, limit, 1, ""))


class WriteFailures(Scratch):
    """A write the machine refuses: a full disk, a folder where no file can be made. The
    message names the output (never the temporary file), nothing is left, and an earlier
    output stays as it was."""

    def test_a_write_that_fails_leaves_the_earlier_output(self):
        mount = self.path("small")
        os.mkdir(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", mount])
        payload = release_payload(self.path("payload"), files=[
            ("noise.bin", random.Random(7).randbytes(3 << 20))])
        out = os.path.join(mount, "setup.exe")
        put(out, b"an earlier installer")
        for extra in ([], ["--compress"]):
            with self.subTest(extra=extra):
                result = make_installer("--payload", payload, "--out", out, "--stub", STUB,
                                        *extra)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stderr, "make-installer: error: %s: the installer was "
                                 "not written: No space left on device\n" % out)
                self.assertEqual(os.listdir(mount), ["setup.exe"])
                self.assertEqual(read(out), b"an earlier installer")

    def test_a_folder_where_no_file_can_be_made(self):
        # /proc is a folder, and no file can be made in it, root or not.
        payload = release_payload(self.path("payload"))
        result = make_installer("--payload", payload, "--out", "/proc/setup.exe", "--stub",
                                STUB)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("make-installer: error: /proc/setup.exe: the installer was not written: "
                      "cannot write in /proc", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertNotIn(".tmp", result.stderr)


class Interrupted(Scratch):
    """Ctrl-C during a pack: exit 130, one line, no temporary file, an earlier output as
    it was (before: a traceback, and death by the signal)."""

    def test_ctrl_c_ends_a_pack_cleanly(self):
        payload = release_payload(self.path("payload"))
        sparse(os.path.join(payload, "big.bin"), 1_500_000_000)
        os.mkdir(self.path("out"))
        out = self.path("out", "setup.exe")
        put(out, b"an earlier installer")
        cases = [
            # (what, command, whether the image is being written when Ctrl-C comes)
            ("make-installer, while writing",
             [MAKE_INSTALLER, "--payload", payload, "--out", out, "--stub", STUB], True),
            ("pack_installer.py, while writing",
             [PACK, "--payload", payload, "--out", out, "--stub", STUB], True),
            ("make-installer --compress, while compressing",
             [MAKE_INSTALLER, "--payload", payload, "--out", out, "--stub", STUB, "--compress"],
             False),
        ]
        for what, command, writing in cases:
            with self.subTest(what):
                process = subprocess.Popen([sys.executable] + command, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True, env=CLEAN_ENV)
                temporary = os.path.join(self.path("out"), ".setup.exe.*.tmp")
                deadline = time.monotonic() + 60
                if writing:
                    while not glob.glob(temporary) and time.monotonic() < deadline and \
                            process.poll() is None:
                        time.sleep(0.005)
                    self.assertTrue(glob.glob(temporary), "the image was never being written")
                else:
                    time.sleep(1.5)
                    self.assertIsNone(process.poll())
                process.send_signal(signal.SIGINT)
                _, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 130, err)
                tool = os.path.basename(command[0])
                self.assertEqual(err, "%s: interrupted; no installer was written, and %s is as "
                                 "it was\n" % (tool, out))
                self.assertEqual(os.listdir(self.path("out")), ["setup.exe"])
                self.assertEqual(read(out), b"an earlier installer")


def resource_table_stamps(image):
    """The time stamp of every resource directory table of an image, by its path."""
    base = image.offset(image.directory(2)[0])
    stamps = {}

    def walk(offset, path):
        stamps[path] = u32(image.data, base + offset + 4)
        named, ids = struct.unpack_from("<HH", image.data, base + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image.data, base + offset + 16 + 8 * i)
            if target >> 31:
                walk(target & 0x7FFFFFFF, path + (name,))

    walk(0, ())
    return stamps


def record_stamps(leaves):
    """The time stamps the stored records carry."""
    return {struct.unpack_from("<Q", data, 10)[0] for (kind, _, _), (data, _) in leaves.items()
            if kind == RT_RCDATA and data[:4] == b"tRES"}


FILETIME_1970 = 116_444_736_000_000_000


class Reproducible(Scratch):
    """One payload content, one installer: the files' times are not applied on the
    user's machine, so they must not change a byte."""

    def payload(self):
        text = b"".join(b"<p>line %d</p>\n" % i for i in range(2000))
        return release_payload(self.path("payload"), files=[
            ("HTML/page.html", text), ("de/tvstrings.mui", text[:5000]), ("empty", b"")])

    def touch_all(self, root, seconds):
        for folder, _, names in os.walk(root):
            for index, name in enumerate(names):
                moment = seconds + 86_400 * index
                os.utime(os.path.join(folder, name), (moment, moment))

    def test_the_same_content_packs_to_the_same_bytes_whatever_the_files_times(self):
        payload = self.payload()
        for extra in ([], ["--compress"]):
            with self.subTest(extra=extra):
                first, second = self.path("first.exe"), self.path("second.exe")
                self.touch_all(payload, 1_000_000_000)
                self.pack(payload, first, *extra)
                self.touch_all(payload, 1_700_000_000)
                self.pack(payload, second, *extra)
                self.assertTrue(read(first) == read(second), "the two packs differ")
                if not extra:
                    leaves, _ = Image(read(first)).resources()
                    self.assertEqual(record_stamps(leaves), {FILETIME_1970})

    def test_source_date_epoch_is_the_records_time_stamp(self):
        payload = self.payload()
        env = dict(CLEAN_ENV, SOURCE_DATE_EPOCH="1700000000")
        stamp = FILETIME_1970 + 1_700_000_000 * 10_000_000
        outs = []
        for index, extra in enumerate(([], [], ["--compress"])):
            self.touch_all(payload, 1_000_000_000 + 1000 * index)
            out = self.path("%d.exe" % index)
            result = run(MAKE_INSTALLER, "--payload", payload, "--out", out, "--stub", STUB,
                         *extra, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            outs.append(out)
        self.assertTrue(read(outs[0]) == read(outs[1]))
        leaves, _ = Image(read(outs[0])).resources()
        self.assertEqual(record_stamps(leaves), {stamp})
        _, decoded, _ = Compressed("stream_of").stream_of(outs[2])
        records = b"".join(data for (kind, name, _), (data, _) in sorted(leaves.items())
                           if kind == RT_RCDATA and name >= 1001)
        self.assertTrue(decoded == records)

    def test_a_source_date_epoch_that_is_no_time_is_refused(self):
        payload = self.payload()
        os.mkdir(self.path("out"))
        for value in ("yesterday", "-1", "1.5", " 1700000000", "1e9", "1833029933771"):
            with self.subTest(value=value):
                result = run(MAKE_INSTALLER, "--payload", payload, "--out",
                             self.path("out", "setup.exe"), "--stub", STUB,
                             env=dict(CLEAN_ENV, SOURCE_DATE_EPOCH=value))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn('SOURCE_DATE_EPOCH="%s" is refused' % value, result.stderr)
                self.assertNothingWritten(self.path("out"))
        # Empty counts as unset; the last second the time stamp holds is taken.
        for value, stamp in (("", FILETIME_1970),
                             ("1833029933770", FILETIME_1970 + 1833029933770 * 10_000_000)):
            with self.subTest(value=value):
                result = run(MAKE_INSTALLER, "--payload", payload, "--out",
                             self.path("out", "setup.exe"), "--stub", STUB,
                             env=dict(CLEAN_ENV, SOURCE_DATE_EPOCH=value))
                self.assertEqual(result.returncode, 0, result.stderr)
                leaves, _ = Image(read(self.path("out", "setup.exe"))).resources()
                self.assertEqual(record_stamps(leaves), {stamp})

    def test_no_other_time_is_written(self):
        # The COFF header's time stamp is the stub's; the resource directory tables keep
        # the stub's stamps and the packer's own tables carry none; the version
        # information's file date is zero.
        out = self.path("setup.exe")
        self.pack(self.payload(), out)
        packed, stub = Image(read(out)), Image(read(STUB))
        self.assertEqual(u32(packed.data, packed.pe + 8), u32(stub.data, stub.pe + 8))
        stub_stamps = resource_table_stamps(stub)
        for path, stamp in resource_table_stamps(packed).items():
            self.assertEqual(stamp, stub_stamps.get(path, 0), path)
        leaves, _ = packed.resources()
        versions = leaves[VERSION_INFO][0]
        fixed = versions[versions.index(struct.pack("<I", 0xFEEF04BD)):]
        self.assertEqual(struct.unpack_from("<II", fixed, 44), (0, 0))


def main():
    global STUB, PACKED, COMPILED, PAYLOAD, STATS_HOST
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--stub", "--packed", "--compiled", "--payload", "--stats-host"):
        parser.add_argument(option, required=True)
    args, rest = parser.parse_known_args()
    STUB, PACKED, COMPILED, PAYLOAD = args.stub, args.packed, args.compiled, args.payload
    STATS_HOST = args.stats_host
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
