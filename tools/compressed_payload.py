"""The compressed payload: every record in one raw LZMA2 stream, one resource.

    offset  size  field
    0       4     "tPAK"
    4       4     format version, 2
    8       8     decoded size: the bytes of every record, end to end
    16      4     CRC-32 of the decoded bytes (zlib.crc32)
    20      4     record count
    24      4     reserved, 0
    28      4     dictionary size, at most 8 MB
    32      ...   a raw LZMA2 stream (FORMAT_RAW, FILTER_LZMA2), to the resource's end,
                  ending with its end byte

little-endian; bootstrap/compressed_payload.h is the installer's side. The stream
decodes to the stored form's records in id order, so one dictionary serves every
file; LZMA2 stores the parts that do not compress as they are, where LZMA would make
them larger. Written by the packer with --compress (RCDATA 1001, language-neutral, in place
of the stored records); read back by installer-info, a piece at a time (walk).
"""

import struct
import zlib

import payload_records

MAGIC = b"tPAK"
# Version 1 held a raw LZMA stream, with its properties byte at offset 24.
FORMAT_VERSION = 2
HEADER = struct.Struct("<4sIQII4sI")  # 32 bytes
# The installer's window is the dictionary (no more than the decoded size), so this
# caps the memory a run needs; the installer refuses a stream that asks for more.
MAX_DICTIONARY = 8 << 20
MIN_DICTIONARY = 4096
# The encoder's usual settings: 3 literal context bits, 0 literal position bits and
# 2 position bits, written into the stream's first chunk. Preset 6 searches like the common
# "normal" level of LZMA installers; a higher preset only grows the dictionary, which
# is set here anyway.
LITERAL_CONTEXT_BITS, LITERAL_POSITION_BITS, POSITION_BITS = 3, 0, 2
PRESET = 6


class StreamError(Exception):
    """A compressed payload that cannot be read back; the message says why."""


def dictionary_size(decoded_size):
    return max(MIN_DICTIONARY, min(MAX_DICTIONARY, decoded_size))


def filters(dictionary, lc=LITERAL_CONTEXT_BITS, lp=LITERAL_POSITION_BITS, pb=POSITION_BITS,
            preset=PRESET):
    import lzma  # only where a payload is compressed or read back
    return [{"id": lzma.FILTER_LZMA2, "preset": preset, "dict_size": dictionary,
             "lc": lc, "lp": lp, "pb": pb}]


class RecordStream:
    """The payload's records, written as one compressed resource: the records are fed
    through the encoder a piece at a time, and only the compressed bytes are kept."""

    def __init__(self, records):
        self.records = records
        self.decoded_size = sum(payload_records.record_size(path, st)
                                for path, _, st in records)
        self.dictionary = dictionary_size(self.decoded_size)
        self.data = None
        self.crc = None

    def compress(self):
        """Reads and compresses every record; returns the resource's bytes."""
        import lzma
        encoder = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=filters(self.dictionary))
        sink = _EncodingSink(encoder)
        for archive_path, source, st in self.records:
            payload_records.write_record(sink, archive_path, source, st)
        sink.pieces.append(encoder.flush())
        header = HEADER.pack(MAGIC, FORMAT_VERSION, sink.length, sink.crc, len(self.records),
                             bytes(4), self.dictionary)
        if sink.length != self.decoded_size:
            raise payload_records.PayloadError("the payload changed while being read")
        self.crc = sink.crc
        self.data = header + b"".join(sink.pieces)
        return self.data


class _EncodingSink:
    """A file-like object that compresses what is written to it."""

    def __init__(self, encoder):
        self.encoder = encoder
        self.pieces = []
        self.length = 0
        self.crc = 0

    def write(self, data):
        self.crc = zlib.crc32(data, self.crc)
        self.length += len(data)
        compressed = self.encoder.compress(data)
        if compressed:
            self.pieces.append(compressed)


# The reading side (installer-info) must stay cheap on any file it is pointed at, so
# it refuses, besides what the installer refuses, what no packer writes and what would
# cost far more than the file's size to read:
# - more records than the stored form can carry (ids 1001 to 65535: 64,535), which is
#   also the most the packer packs;
# - a decoded size above DECODED_FLOOR or DECODED_PER_FILE_BYTE times the file's size,
#   whichever is more. A real payload of programs decodes to about twice its file
#   (5.4 MB in 2.6 MB), text to a few times more; 32 times leaves room for payloads of
#   very compressible files, and the floor for a small installer carrying a large file
#   of zeros (the packer's tests carry 9 MB of zeros in 120 KB). LZMA2 can promise
#   6,000 times its size (256 MB of zeros in 39 KB), which would take seconds and,
#   held whole, gigabytes to read.
MAX_RECORDS = payload_records.LAST_ID - payload_records.FIRST_ID + 1
DECODED_FLOOR = 64 << 20
DECODED_PER_FILE_BYTE = 32
# Decoded bytes taken at a time: the decoder's window and this are all that is held.
PIECE = 1 << 20
# Of a record's content, the first bytes are kept for a record that wants them (a
# program's headers): payload_records.PROGRAM_HEAD_BYTES.
RECORD_HEADER_SIZE = payload_records.HEADER.size
MAX_RECORD_PATH = 259
ERROR_INVALID_DATA = 13
ERROR_BAD_PATHNAME = 161


class Refused(Exception):
    """A compressed payload the reading side will not decode: it promises far more than
    any real payload, relative to the file; the message says what and why."""


def decoded_limit(file_size):
    """The most decoded bytes the reading side decodes for a file of file_size bytes."""
    return max(DECODED_FLOOR, DECODED_PER_FILE_BYTE * file_size)


def read_header(data):
    """The header's facts; raises StreamError for a header the installer refuses
    (ReadCompressedPayloadHeader in bootstrap/compressed_payload.cpp: every run stops
    with 13 before anything is decoded)."""
    if len(data) < HEADER.size:
        raise StreamError("the compressed payload is %d bytes, shorter than its %d-byte "
                          "header" % (len(data), HEADER.size))
    (magic, version, decoded_size, crc, count, reserved, dictionary) = HEADER.unpack_from(data)
    facts = {"decoded_size": decoded_size, "crc32": crc, "record_count": count,
             "dictionary": dictionary, "compressed_bytes": len(data)}
    if version != FORMAT_VERSION or reserved != bytes(4):
        raise StreamError("format version %d (reserved %s); the installer reads version %d"
                          % (version, reserved.hex(), FORMAT_VERSION))
    if dictionary > MAX_DICTIONARY:
        raise StreamError("the dictionary is %d bytes, above the %d the installer allows"
                          % (dictionary, MAX_DICTIONARY))
    if count == 0:
        raise StreamError("the header counts no records (and promises %d decoded bytes); "
                          "the installer takes a payload of at least one record"
                          % decoded_size)
    if decoded_size // (RECORD_HEADER_SIZE + 1) < count:
        raise StreamError("the header counts %d records in %d decoded bytes, less than the "
                          "%d bytes each record takes at least"
                          % (count, decoded_size, RECORD_HEADER_SIZE + 1))
    return facts


class _Splitter:
    """Splits decoded bytes into records as they come, checking each as the
    installer's RecordSplitter does; keeps of each record its header and path (and the
    first bytes of its content when wanted), never its content."""

    def __init__(self, decoded_size, count, path_refused, wants_content, content_bytes):
        self.left = decoded_size
        self.records_left = count
        self.path_refused = path_refused
        self.wants_content = wants_content
        self.content_bytes = content_bytes
        self.records = []
        self.gathered = bytearray()
        self.phase = "header"
        self.path_length = 0
        self.content_left = 0
        self.kept = None
        # (code, message) of the first record the installer would stop at.
        self.failure = None

    def fail(self, code, message):
        self.failure = (code, "decoded record %d %s" % (len(self.records) + 1, message))

    def take(self, data):
        view = memoryview(data)
        while len(view) and self.failure is None:
            if self.phase == "content":
                part = min(len(view), self.content_left)
                if self.kept is not None and len(self.kept) < self.content_bytes:
                    self.kept += view[:min(part, self.content_bytes - len(self.kept))]
                view = view[part:]
                self.content_left -= part
                if self.content_left == 0:
                    self.end_record()
                continue
            want = (RECORD_HEADER_SIZE if self.phase == "header" else
                    RECORD_HEADER_SIZE + self.path_length) - len(self.gathered)
            part = min(len(view), want)
            self.gathered += view[:part]
            view = view[part:]
            if part == want:
                if self.phase == "header":
                    self.read_header()
                else:
                    self.read_path()

    def read_header(self):
        if self.records_left == 0:
            return self.fail(ERROR_INVALID_DATA, "is one more than the header counts")
        fields = payload_records.HEADER.unpack_from(self.gathered)
        if fields[0] != payload_records.MAGIC:
            return self.fail(ERROR_INVALID_DATA, "does not start with \"tRES\"")
        self.content_left, self.path_length = fields[4], fields[5]
        if not 1 <= self.path_length <= MAX_RECORD_PATH:
            return self.fail(ERROR_INVALID_DATA, "has a path length of %d, not 1 to %d"
                             % (self.path_length, MAX_RECORD_PATH))
        size = RECORD_HEADER_SIZE + self.path_length + self.content_left
        if size > self.left:
            return self.fail(ERROR_INVALID_DATA, "claims %d bytes, more than the %d the "
                             "decoded size leaves" % (size, self.left))
        self.left -= size
        self.phase = "path"

    def read_path(self):
        path = bytes(self.gathered[RECORD_HEADER_SIZE:])
        self.kept = bytearray() if self.wants_content(path) else None
        self.records.append({"head": bytes(self.gathered), "size": len(self.gathered) +
                             self.content_left, "content_head": None})
        if self.path_refused(path):
            return self.fail(ERROR_BAD_PATHNAME, "names a path the installer refuses")
        self.phase = "content"
        if self.content_left == 0:
            self.end_record()

    def end_record(self):
        if self.kept is not None:
            self.records[-1]["content_head"] = bytes(self.kept)
        self.kept = None
        self.phase = "header"
        self.gathered = bytearray()
        self.records_left -= 1

    def complete(self):
        return self.phase == "header" and not self.gathered and self.records_left == 0


def walk(data, file_size=None, path_refused=lambda path: False,
         wants_content=lambda path: False, content_bytes=payload_records.PROGRAM_HEAD_BYTES):
    """Decodes a compressed payload resource a piece at a time, as the installer does,
    and checks it on the way: the stream, its size and CRC-32, and the records in it.

    Returns (records, stop, facts): each record a dictionary of its "head" (header and
    path bytes), its "size" and "content_head" (the first content_bytes bytes of its
    content when wants_content(path) said so, else None); stop is None, or (code,
    message) for the record the installer stops at (161 when path_refused(path)), which
    is the last record listed when it has a path. Raises StreamError for damage the
    installer stops with 13 at (after decoding to the end, as it does: damage shows as
    damage whatever it broke first), and Refused, before decoding anything, for a
    payload that promises more than decoded_limit(file_size) bytes or more records than
    the stored form can carry. Nothing held grows with the decoded size."""
    import lzma
    facts = read_header(data)
    decoded_size, count = facts["decoded_size"], facts["record_count"]
    if count > MAX_RECORDS:
        raise Refused("the compressed payload's header counts %s records, more than the "
                      "%s the packer packs at most (resource ids 1001 to 65535)"
                      % (format(count, ","), format(MAX_RECORDS, ",")))
    size = len(data) if file_size is None else file_size
    if decoded_size > decoded_limit(size):
        raise Refused("the compressed payload promises to decode to %s bytes, %d times the "
                      "file's %s bytes; a real payload decodes to a few times its file, and "
                      "this tool decodes at most %s bytes (%d times the file, at least %d MB)"
                      % (format(decoded_size, ","), decoded_size // max(1, size),
                         format(size, ","), format(decoded_limit(size), ","),
                         DECODED_PER_FILE_BYTE, DECODED_FLOOR >> 20))
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA2, "dict_size": max(MIN_DICTIONARY, facts["dictionary"])}])
    splitter = _Splitter(decoded_size, count, path_refused, wants_content, content_bytes)
    crc = 0
    produced = 0
    source = memoryview(data)[HEADER.size:]
    idle = 0
    try:
        while True:
            piece = decoder.decompress(source, max_length=PIECE)
            source = b""
            if piece:
                produced += len(piece)
                if produced > decoded_size:
                    raise StreamError("the stream decodes to more than the %d bytes the header "
                                      "says" % decoded_size)
                crc = zlib.crc32(piece, crc)
                if splitter.failure is None:
                    splitter.take(piece)
            if decoder.eof:
                break
            idle = 0 if piece else idle + 1
            if not piece and (decoder.needs_input or idle > 2):
                raise StreamError("the LZMA2 stream ends early, after %d of its %d bytes"
                                  % (produced, decoded_size))
    except lzma.LZMAError as error:
        raise StreamError("the LZMA2 stream does not decode (%s)" % error)
    if decoder.unused_data:
        raise StreamError("%d bytes follow the LZMA2 stream's end" % len(decoder.unused_data))
    if produced != decoded_size:
        raise StreamError("the stream decodes to %d bytes where the header says %d"
                          % (produced, decoded_size))
    if crc != facts["crc32"]:
        raise StreamError("the decoded bytes fail their CRC-32 check")
    facts["records_crc32"] = crc
    if splitter.failure is not None:
        code, message = splitter.failure
        if code == ERROR_INVALID_DATA:
            raise StreamError(message)
        return splitter.records, splitter.failure, facts
    if not splitter.complete():
        raise StreamError("the decoded bytes hold %d whole records where the header counts %d"
                          % (len(splitter.records) - (splitter.phase != "header"), count))
    return splitter.records, None, facts
