#!/usr/bin/env python3
"""Writes the seed corpora of the tag block, payload record, command line and LZMA fuzz targets.

    python3 fuzz/make_seeds.py [--no-signing]

into fuzz/corpus/fuzz_tag_block/, fuzz/corpus/fuzz_payload_record/,
fuzz/corpus/fuzz_command_line/, fuzz/corpus/fuzz_lzma_decoder/,
fuzz/corpus/fuzz_lzma_roundtrip/ and fuzz/corpus/fuzz_compressed_payload/, replacing
the files of the same names.

Tag block seeds are small images made here: the reader's fields only, with both
length forms of the block and hostile offsets and lengths; and one really signed and
stamped image: a minimal PE32 program signed with a throw-away key (openssl and
osslsigncode, as the test fixtures are) and stamped by tools/installer-tag, once with
a tag and once without. With --no-signing, or without those tools, the signed seeds
are left as they are. The signature differs at every run (a fresh key), so only
rerun this to change the seeds.

Payload record seeds are records as tools/payload_records.py makes them, and records
with broken layouts and paths the installer refuses.

Command line seeds are UTF-16LE texts.

LZMA decoder seeds are raw LZMA2 streams Python's lzma module writes (text, random
bytes in a stored chunk, runs, an empty stream, with other lc/lp/pb, a small
dictionary), streams of several chunks put together from its chunks and stored ones
(with and without dictionary resets, coded chunks that keep the dictionary), some cut
short, with a flipped bit, a byte after the end or a broken chunk header, each behind
the target's header (fuzz/fuzz_lzma_decoder.cpp). Round-trip seeds are the target's
header (fuzz/fuzz_lzma_roundtrip.cpp) and data: text, random bytes, runs, mixtures,
nothing, and some the target grows past 64 KB. Compressed payload seeds are records
in each of that target's modes and whole resources. The text is the repository's
README, docs/fuzzing.md and bootstrap/payload_record.cpp as they are; the random
bytes come from a fixed seed.
"""

import argparse
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")
sys.path.insert(0, os.path.join(TOP, "tools"))

import payload_records  # noqa: E402  (tools/payload_records.py)

PE = 0x40
ENTRY = 0x100


def put(data, offset, chunk):
    if len(data) < offset + len(chunk):
        data.extend(bytes(offset + len(chunk) - len(data)))
    data[offset:offset + len(chunk)] = chunk


def image(entry, der_length):
    """The reader's fields only: MZ, e_lfanew, PE\\0\\0, the certificate table offset,
    and at entry a certificate entry whose DER data (30 82 L, L filler bytes) ends it."""
    data = bytearray(PE + 0x9C)
    put(data, 0, b"MZ")
    put(data, 0x3C, struct.pack("<I", PE))
    put(data, PE, b"PE\0\0")
    put(data, PE + 0x98, struct.pack("<I", entry))
    if entry:
        put(data, entry, struct.pack("<IHH", 12 + der_length, 0x200, 2) + b"\x30\x82" +
            struct.pack(">H", der_length) + b"\xa5" * der_length)
    return data


def block_offset(der_length):
    return (12 + der_length + 7) // 8 * 8


def signed(der_length, block, at=None):
    data = image(ENTRY, der_length)
    put(data, ENTRY + (block_offset(der_length) if at is None else at), block)
    return bytes(data)


def n_block(n, text):
    return b"Tvak" + struct.pack(">H", n) + text


def m_block(m, text):
    return b"Tvak" + struct.pack(">HH", 0, m) + text


def patched(data, offset, chunk):
    data = bytearray(data)
    put(data, offset, chunk)
    return bytes(data)


def tag_block_seeds():
    good = signed(40, n_block(5, b"abc=1"))
    return {
        "n_form": good,
        "m_form": signed(40, m_block(5, b"abc=1")),
        "m_form_empty": signed(40, m_block(0, b"")),
        "zero_byte_in_text": signed(40, n_block(5, b"ab\0=1")),
        "der_1000_block_at_1016": signed(1000, n_block(9, b"brand=XYZ"), 1016),
        "der_0_block_at_16": signed(0, n_block(5, b"abc=1"), 16),
        "esc_tag": signed(40, n_block(10, b"{ESC}a%20b")),
        "unsigned": bytes(image(0, 0)) + bytes(64),
        "signed_no_tag": signed(40, bytes(64)),
        "other_magic": signed(40, b"Tvaq" + struct.pack(">H", 5) + b"abc=1"),
        "entry_past_end": patched(good, PE + 0x98, struct.pack("<I", 0x7FFFFFF0)),
        "entry_wraps": patched(patched(patched(good, PE + 0x98, struct.pack("<I", 0xFFFFFFFC)),
                                       4, b"\x30\x82\x00\x04"), 12, n_block(5, b"abc=1")),
        "pe_offset_wraps": patched(good, 0x3C, struct.pack("<I", 0xFFFFFF70)),
        "der_length_past_end": patched(good, ENTRY + 10, b"\xff\xff"),
        "n_past_end": signed(40, n_block(0xFFFF, b"abc=1")),
        "n_one_past_end": signed(40, n_block(6, b"abc=1")),
        "m_past_end": signed(40, m_block(0xFFFF, b"abc=1")),
        "m_cut_off": signed(40, b"Tvak\0\0\0"),
    }


def minimal_pe():
    """A minimal PE32 program (one section holding "ret") that signing tools accept."""
    file_align, section_align = 0x200, 0x1000
    headers = bytearray(file_align)
    put(headers, 0, b"MZ")
    put(headers, 0x3C, struct.pack("<I", PE))
    put(headers, PE, b"PE\0\0")
    # File header: i386, one section, optional header of 224 bytes, executable, 32-bit.
    put(headers, PE + 4, struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x0102))
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 1, 0, file_align, 0, 0, section_align, section_align, section_align,
        0x400000, section_align, file_align, 5, 1, 0, 0, 5, 1, 0, 2 * section_align,
        file_align, 0, 2, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    put(headers, PE + 24, optional + bytes(16 * 8))
    section = struct.pack("<8sIIIIIIHHI", b".text", 1, section_align, file_align, file_align,
                          0, 0, 0, 0, 0x60000020)
    put(headers, PE + 24 + 224, section)
    code = bytearray(file_align)
    code[0] = 0xC3
    return bytes(headers + code)


def signed_seeds(scratch):
    """{name: bytes} of a minimal program really signed, with and without a tag."""
    pe = os.path.join(scratch, "minimal.exe")
    with open(pe, "wb") as f:
        f.write(minimal_pe())
    key, cert = os.path.join(scratch, "k.pem"), os.path.join(scratch, "c.pem")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    # A small key keeps the seed small; it signs nothing that anyone checks.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=t"], **quiet)
    notag = os.path.join(scratch, "signed.exe")
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", pe, "-out",
                    notag], **quiet)
    tagged = os.path.join(scratch, "tagged.exe")
    subprocess.run([sys.executable, os.path.join(TOP, "tools", "installer-tag"), "stamp",
                    "--tag", "brand=QRST&x=1", notag, "--out", tagged], **quiet)
    seeds = {}
    for name, path in (("real_signed_no_tag", notag), ("real_signed_tagged", tagged)):
        with open(path, "rb") as f:
            seeds[name] = f.read()
    return seeds


def record(path, content, data_size=None, path_length=None):
    raw = payload_records.make_record(path, content, 0x01D2A5B3C4D5E6F7)
    if data_size is not None:
        raw = raw[:18] + struct.pack("<I", data_size) + raw[22:]
    if path_length is not None:
        raw = raw[:22] + struct.pack("<H", path_length) + raw[24:]
    return raw


def payload_record_seeds():
    ok = record(b"x.txt", b"abc")
    return {
        "updater": record(b".\\TarvikUpdater.exe", b"MZ\x90\0" + bytes(60)),
        "setup": record(b"2.4.1739.5352\\TarvikUpdaterSetup.exe", b"MZ\x90\0"),
        "html_gif": record(b"2.4.1739.5352\\HTML\\spin.gif", b"GIF89a\x01\0\x01\0"),
        "language_file": record(b"2.4.1739.5352\\pt-br\\TarvikUpdater.exe.mui", b"\0" * 16),
        "empty_content": record(b"2.4.1739.5352\\empty.dat", b""),
        "path_259": record(b"d\\" + b"p" * 257, b"x"),
        "path_260": record(b"p" * 260, b"x"),
        "empty_path": record(b"", b"abc"),
        "parent": record(b"..\\escaped.txt", b"abc"),
        "parent_further_in": record(b"sub\\..\\..\\escaped.txt", b"abc"),
        "parent_slashes": record(b"sub/../../escaped.txt", b"abc"),
        "trailing_dots": record(b"...\\escaped.txt", b"abc"),
        "rooted": record(b"\\rooted.txt", b"abc"),
        "drive": record(b"C:\\drive.txt", b"abc"),
        "drive_relative": record(b"C:drive.txt", b"abc"),
        "stream": record(b"x.txt:hidden", b"abc"),
        "device": record(b"sub\\con.txt", b"abc"),
        "non_ascii": record(b"caf\xe9.txt", b"abc"),
        "content_past_end": record(b"x.txt", b"abc", data_size=4),
        "content_size_wraps": record(b"x.txt", b"abc", data_size=0xFFFFFFFF),
        "path_past_end": record(b"x.txt", b"abc", path_length=9),
        "path_length_max": record(b"x.txt", b"abc", path_length=0xFFFF),
        "header_cut": ok[:20],
        "magic_only": b"tRES",
        "not_a_record": b"RIFF\0\0\0\0WAVE",
    }


def command_line_seeds():
    texts = {
        "switches": '-hidden -minimum_ui -au -tag=brand=ABCD',
        "quoted_tag": '-tag="brand=AB CD" -hidden',
        "unclosed_quote": '-tag="a b -au',
        "backslashes": 'a\\ b "c\\"d e" f\\\\ g \\',
        "escaped_quote": 'a\\"b c" d',
        "space_runs": '   -au     -hidden   ',
        "tab": '-hidden\t-au',
        "esc_tag": '-tag={ESC}a%20b%22c',
        "non_ascii": '-tag=marke=\u00c4\u00df\u4e2d\u6587 -TAG=\u0130',
        "lone_surrogates": '-tag=\ud800x\udfff',
        "empty": '',
    }
    return {name: text.encode("utf-16-le", "surrogatepass") for name, text in texts.items()}


def lzma_stream(data, lc=3, lp=0, pb=2, preset=6, dict_size=1 << 20):
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{
        "id": lzma.FILTER_LZMA2, "preset": preset, "dict_size": dict_size,
        "lc": lc, "lp": lp, "pb": pb}])


def chunks(stream):
    """The chunks of a raw LZMA2 stream, each with its header, without the end byte."""
    found, at = [], 0
    while stream[at] != 0:
        control = stream[at]
        if control < 0x80:
            length = 3 + (stream[at + 1] << 8 | stream[at + 2]) + 1
        else:
            length = (6 if control >= 0xC0 else 5) + (stream[at + 3] << 8 | stream[at + 4]) + 1
        found.append(stream[at:at + length])
        at += length
    if at != len(stream) - 1:
        raise ValueError("bytes after the end byte")
    return found


def stored_chunk(data, reset):
    return bytes([1 if reset else 2]) + struct.pack(">H", len(data) - 1) + data


def keep_dictionary(chunk, new_properties=True):
    """A first coded chunk (control 0xE0, with properties) made to keep the
    dictionary before it: 0xC0 with its properties, or 0xA0 without. Its matches reach
    only into its own bytes, so it decodes the same after anything whose length is a
    multiple of 16 (the position bits count from the dictionary's reset) and whose
    last byte is 0 (its first literal's context, as after a reset)."""
    if chunk[0] & 0xE0 != 0xE0:
        raise ValueError("not a chunk that resets the dictionary")
    if new_properties:
        return bytes([chunk[0] & 0xDF]) + chunk[1:]
    return bytes([chunk[0] & 0xBF]) + chunk[1:5] + chunk[6:]


def sample_text():
    """Some kilobytes of the repository's own prose and code: text with the repeats of
    a real payload's."""
    text = b""
    for name in ("README.md", os.path.join("docs", "fuzzing.md"),
                 os.path.join("bootstrap", "payload_record.cpp")):
        with open(os.path.join(TOP, name), "rb") as f:
            text += f.read()
    return text


def sample_data():
    rng = random.Random(1739)
    text = sample_text()
    noise = bytes(rng.getrandbits(8) for _ in range(3000))
    return text, noise


def decoder_header(window, output_size, calls, reference_size=False):
    size = output_size | (0x800000 if reference_size else 0)
    return struct.pack("<H", window - 1) + size.to_bytes(3, "little") + bytes([calls])


def lzma_decoder_seeds():
    text, noise = sample_data()
    text = text[:9000]
    seeds = {}

    def add(name, data, lc=3, lp=0, pb=2, window=65536, calls=0, dict_size=1 << 20,
            stream=None, output_size=None, reference_size=False):
        raw = lzma_stream(data, lc, lp, pb, dict_size=dict_size) if stream is None else stream
        size = len(data) if output_size is None else output_size
        seeds[name] = decoder_header(min(window, 65536), size, calls, reference_size) + raw

    add("text", text)
    add("text_calls_of_1_to_40", text, calls=0x80 | 39)
    add("text_window_4k", text[:6000], window=4096, dict_size=4096, calls=0xC0 | 5)
    add("noise_stored", noise)
    add("runs", b"a" * 3000 + b"ab" * 700 + bytes(500), calls=0x40)
    add("empty", b"")
    add("lc0_lp2_pb0", text[:3000], lc=0, lp=2, pb=0)
    add("lc4_lp0_pb4", text[:3000], lc=4, lp=0, pb=4)
    add("lc1_lp3_pb1", text[:3000] + noise[:500], lc=1, lp=3, pb=1)

    # Streams of several chunks, put together from the encoder's: stored chunks with
    # and without a dictionary reset, coded chunks that keep the dictionary with new
    # properties or with the old ones, and a reset part-way.
    first, second = text[:2048], text[2048:4096]
    first_chunks = chunks(lzma_stream(first))
    second_chunk, = chunks(lzma_stream(second))
    before = noise[:511] + b"\0"
    add("stored_stored_coded", noise[512:1024] + before + second,
        stream=stored_chunk(noise[512:1024], True) + stored_chunk(before, False) +
        keep_dictionary(second_chunk) + b"\0")
    add("coded_stored_coded", first + before + second, calls=0x80 | 20,
        stream=b"".join(first_chunks) + stored_chunk(before, False) +
        keep_dictionary(second_chunk, new_properties=False) + b"\0")
    add("coded_reset_coded", first[:1000] + second,
        stream=b"".join(chunks(lzma_stream(first[:1000]))) + second_chunk + b"\0")
    add("coded_reset_stored", first + noise[:700],
        stream=b"".join(first_chunks) + stored_chunk(noise[:700], True) + b"\0")

    good = lzma_stream(text[:3000])
    add("cut_short", text[:3000], stream=good[:len(good) // 2])
    add("cut_before_end_byte", text[:3000], stream=good[:-1])
    add("byte_after_end", text[:3000], stream=good + b"\0")
    flipped = bytearray(good)
    flipped[len(flipped) // 3] ^= 0x10
    add("flipped_bit", text[:3000], stream=bytes(flipped))
    add("flipped_bit_size_decoded", text[:3000], stream=bytes(flipped), reference_size=True)
    add("one_byte_more_promised", text[:3000], stream=good, output_size=3001)
    add("one_byte_less_promised", text[:3000], stream=good, output_size=2999)
    add("window_too_small", text[:3000], window=100, stream=good)
    add("no_dictionary_reset", text[:3000], stream=bytes([good[0] & 0x9F]) + good[1:5] + good[6:])
    add("range_coder_first_byte", text[:3000], stream=good[:6] + b"\x01" + good[7:])
    add("range_coder_all_ones", text[:3000], stream=good[:7] + b"\xff" * 4 + good[11:])
    add("literal_bits_above_4", text[:3000], stream=good[:5] + bytes([(2 * 5 + 1) * 9 + 4]) +
        good[6:])
    add("unknown_control", b"abc", stream=b"\x03\x00\x02abc\x00")
    return seeds


def roundtrip_header(lc, lp, pb, preset=6, extreme=False, dict_shift=4, dict_extra=None,
                     calls=(0, 0), larger=0, extra_check=0, mixed=False, restarts=False,
                     seed=0, pieces=0, grown=False):
    lc_lp = lc + 5 * lp  # lp = byte / 5 % (5 - lc) reads back the same for lp < 5 - lc
    dictionary = dict_shift | (0x80 if dict_extra is not None else 0)
    # Grown data takes pieces 0 or 5..7 only, as 0 or 1..3.
    chunking = 0xF8 | max(0, pieces - 4) if grown else pieces
    flags = pb | (0x08 if mixed else 0) | (0x10 if restarts else 0) | extra_check << 5
    return bytes([lc_lp, flags, preset | (0x80 if extreme else 0), dictionary, dict_extra or 0,
                  calls[0], calls[1], larger, seed, chunking])


def lzma_roundtrip_seeds():
    # Mostly a few kilobytes: every input is encoded and decoded three times, and
    # the fuzzer keeps to the seeds' sizes. The two of 6,000 bytes wrap the window
    # of a 4 KB dictionary; the grown ones pass 64 KB.
    text, noise = sample_data()
    mixed = text[:800] + noise[:300] + text[400:1200] + bytes(200) + text[:600]
    return {
        "text": roundtrip_header(3, 0, 2) + text[:3000],
        "text_dict_4k_wraps": roundtrip_header(3, 0, 2, dict_shift=0, calls=(0x80 | 63, 0xC0 | 7),
                                               larger=200, extra_check=1) + text[:6000],
        "text_dict_4k_plus_wraps": roundtrip_header(1, 3, 4, preset=3, dict_shift=0,
                                                    dict_extra=37, calls=(0x80 | 3, 0),
                                                    extra_check=2) + text[6000:12000],
        "text_byte_after_end": roundtrip_header(3, 0, 2, extra_check=3) + text[:2000],
        "noise_stored": roundtrip_header(0, 0, 0, preset=1, extra_check=3) + noise[:1500],
        "text_with_noise_mixed_in": roundtrip_header(3, 0, 2, mixed=True, seed=7,
                                                     calls=(0x80 | 9, 0)) + text[:2000],
        "mixed_extreme_9": roundtrip_header(2, 2, 1, preset=9, extreme=True,
                                            calls=(0xC0 | 63, 0x40), extra_check=1) + mixed,
        "lc4_pb0": roundtrip_header(4, 0, 0, preset=0) + text[:2000],
        "lp4": roundtrip_header(0, 4, 3, preset=5, extra_check=1) + text[:2000],
        "runs": roundtrip_header(3, 0, 2, calls=(0x40, 0x80 | 2)) +
                b"x" * 500 + b"xy" * 300 + bytes(200),
        "empty": roundtrip_header(3, 0, 2, extra_check=2),
        "one_byte": roundtrip_header(3, 0, 2, extra_check=3) + b"\0",
        # Sync flushes between pieces: many small chunks, coded and stored.
        "text_pieces_of_64": roundtrip_header(3, 0, 2, preset=1, pieces=1, seed=9,
                                              extra_check=2) + text[:1500],
        "text_noise_pieces_of_256": roundtrip_header(0, 2, 2, mixed=True, seed=4, pieces=3,
                                                     calls=(0x80 | 30, 0), extra_check=0) +
                                    text[3000:5000],
        # Dictionary resets part-way: once, and after some of the pieces.
        "text_reset_once": roundtrip_header(3, 0, 2, restarts=True, seed=6, extra_check=3) +
                           text[2000:4000],
        "text_noise_resets": roundtrip_header(2, 1, 1, preset=4, mixed=True, restarts=True,
                                              seed=8, pieces=4, calls=(0xC0 | 10, 0)) +
                             text[4000:6000],
        "noise_pieces_of_1k": roundtrip_header(3, 0, 2, preset=0, dict_shift=0, pieces=5,
                                               seed=2, extra_check=1) + noise[:3000],
        # Repeated past 64 KB: text in one coded chunk of more than 64 KB; text with
        # noise mixed in, in pieces of up to 1 KB.
        "grown_text": roundtrip_header(3, 0, 2, preset=1, seed=3, calls=(0xC0 | 63, 0),
                                       extra_check=1, grown=True) + text[:3000],
        "grown_noise_pieces_of_1k": roundtrip_header(1, 1, 2, preset=0, dict_shift=0, seed=5,
                                                     mixed=True, calls=(0x80 | 40, 0xC0 | 20),
                                                     extra_check=2, pieces=5, grown=True) +
                                    text[5000:6000],
    }


def compressed_payload_seeds():
    """The first byte is the mode: below 0x80 the rest is the decoded records (bit 0:
    count one more, bit 1: one fewer, bit 2: a wrong CRC-32, bit 3: a 4 KB
    dictionary, bit 4: a reserved byte set, bit 5: no end byte, bit 6: a byte after
    it); from 0x80 the rest is a whole resource, damaged or not."""
    text = sample_text()[:3000]
    good = (record(b".\\TarvikUpdater.exe", b"MZ" + text[:700]) +
            record(b"2.4.1739.5352\\TarvikUpdaterSetup.exe", b"MZ" + text[700:2000]) +
            record(b"2.4.1739.5352\\empty.dat", b"") +
            record(b"2.4.1739.5352\\de\\tvstrings.mui", text[:900]))
    header = struct.pack("<4sIQII4sI", b"tPAK", 2, len(good), zlib.crc32(good), 4, bytes(4), 4096)
    resource = header + lzma_stream(good, dict_size=4096)
    rng = random.Random(5352)
    packed = record(b"2.4.1739.5352\\packed.bin", bytes(rng.getrandbits(8) for _ in range(1500)))
    return {
        "records": b"\x00" + good,
        "records-small-window": b"\x08" + good + record(b"big.bin", text * 3),
        "records-stored-chunk": b"\x00" + packed,
        "count-one-more": b"\x01" + good,
        "count-one-fewer": b"\x02" + good,
        "wrong-crc": b"\x04" + good,
        "reserved-set": b"\x10" + good,
        "end-byte-cut": b"\x20" + good,
        "byte-after-end": b"\x40" + good,
        "bad-path": b"\x00" + good[:60] + record(b"..\\escaped.txt", b"x") + good[60:],
        "bad-magic": b"\x00" + good + b"xRES" + record(b"a", b"b")[4:],
        "ends-in-header": b"\x00" + good + record(b"a.txt", b"abc")[:20],
        "empty": b"\x00",
        "resource": b"\x80" + resource,
        "resource-flipped": b"\x80" + resource[:60] + bytes([resource[60] ^ 4]) + resource[61:],
        "resource-cut": b"\x80" + resource[:len(resource) // 2],
    }


def write(target, seeds):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--no-signing", action="store_true",
                        help="leave the really signed tag block seeds as they are")
    args = parser.parse_args()
    write("fuzz_tag_block", tag_block_seeds())
    if not args.no_signing and shutil.which("openssl") and shutil.which("osslsigncode"):
        with tempfile.TemporaryDirectory() as scratch:
            write("fuzz_tag_block", signed_seeds(scratch))
    write("fuzz_payload_record", payload_record_seeds())
    write("fuzz_command_line", command_line_seeds())
    write("fuzz_lzma_decoder", lzma_decoder_seeds())
    write("fuzz_lzma_roundtrip", lzma_roundtrip_seeds())
    write("fuzz_compressed_payload", compressed_payload_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())
