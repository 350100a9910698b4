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
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, os.pardir, "tools")
MAKE_INSTALLER = os.path.join(TOOLS, "make-installer")
PACK = os.path.join(TOOLS, "pack_installer.py")
sys.path.insert(0, HERE)
sys.path.insert(0, TOOLS)
import make_tag_fixtures as signing  # noqa: E402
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
    put(os.path.join(root, version, SETUP), b"MZ setup " + version.encode())
    put(os.path.join(root, UPDATER), b"MZ updater")
    for relative, content in files:
        put(os.path.join(root, *relative.split("/")), content)
    return root


def run(*command, env=None):
    return subprocess.run([sys.executable] + [str(c) for c in command], capture_output=True,
                          text=True, env=env)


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
            ("a payload file vanished", lambda path: os.unlink(path), "No such file"),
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
    ]
    GOOD = ["stats.example.com", "a-b.c",
            "a" * 63 + "." + "b" * 63 + "." + "c" * 63 + "." + "d" * 61]

    def test_a_bad_host_is_refused_before_anything_is_read_or_written(self):
        # The payload and stub do not exist either: only the host can be what is
        # refused, so it is checked first.
        for tool in (MAKE_INSTALLER, PACK):
            for host, reason in self.BAD:
                with self.subTest(os.path.basename(tool), host=host):
                    out = self.path("new-folder", "setup.exe")
                    result = run(tool, "--payload", self.path("missing"), "--stub",
                                 self.path("missing.exe"), "--out", out, "--stats-host", host)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn('"%s" is not a host name' % host, result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertIn(HOST_IS, result.stderr)
                    self.assertNotIn("missing", result.stderr)
                    self.assertFalse(os.path.exists(self.path("new-folder")))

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
                put(os.path.join(payload, version, setup_name), b"MZ")
                put(os.path.join(payload, UPDATER), b"MZ")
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
                    put(os.path.join(payload, *name.split("/")), b"MZ")
                out = self.path("out", "setup.exe")
                result = make_installer("--payload", payload, "--out", out, "--stub", STUB)
                self.assertEqual(result.returncode, 1, result.stdout)
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertFalse(os.path.exists(self.path("out")))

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
                     "payload_records.py"):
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
        ]
        for args, message in cases:
            with self.subTest(args=args[-2:]):
                result = make_installer(*args, "--stub", STUB)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn("usage: make-installer", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path("out")))
        # Both spellings of a value are taken.
        result = make_installer("--payload=" + payload, "--out", out, "--stub=" + STUB,
                                "--stats-host=pings.example.com")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("statistics host: pings.example.com\n", result.stdout)

    def test_bad_payload_is_refused_before_anything_is_written(self):
        payload = self.path("payload")
        release_payload(payload, files=[("fine.txt", b"ok"), ("sub/r\u00e9sum\u00e9.txt", b"x")])
        out = self.path("out", "setup.exe")
        result = make_installer("--payload", payload, "--out", out, "--stub", STUB)
        self.assertEqual(result.returncode, 1)
        self.assertIn("r\u00e9sum\u00e9.txt", result.stderr)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_payload_that_would_fail_every_run_is_refused(self):
        # Well-formed records, but the installer would find no updater to start, and a
        # path too long for many users' %TEMP%; the build's test packs take it.
        payload = self.path("payload")
        put(os.path.join(payload, DEMO_VERSION, SETUP), b"MZ setup")
        put(os.path.join(payload, "bin", UPDATER), b"MZ updater")
        put(os.path.join(payload, "html", "p" * 190), b"<p>")
        out = self.path("out", "setup.exe")
        result = make_installer("--payload", payload, "--out", out, "--stub", STUB)
        self.assertEqual(result.returncode, 1)
        self.assertIn('"TarvikUpdater.exe" is missing', result.stderr)
        self.assertIn("p" * 190, result.stderr)
        self.assertFalse(os.path.exists(self.path("out")))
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
                     "payload:         3 files, %d content bytes (%d bytes of records) from %s"
                     % (content, content + sum(24 + len(path) for path in files), payload),
                     "version:         7.0.0.1",
                     "statistics host: pings.example.com\n",
                     "image:           {:,} bytes".format(size),
                     "took:            "]:
            self.assertIn(line, result.stdout)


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
