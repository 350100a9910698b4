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
of the stored records); read back by installer-info.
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


def decode(data):
    """The records of a compressed payload resource, as a list of bytes each, and the
    header's facts; raises StreamError when the installer would stop with 13."""
    import lzma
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
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA2, "dict_size": max(MIN_DICTIONARY, dictionary)}])
    try:
        decoded = decoder.decompress(data[HEADER.size:], max_length=decoded_size + 1)
    except lzma.LZMAError as error:
        raise StreamError("the LZMA2 stream does not decode (%s)" % error)
    if len(decoded) == decoded_size and not decoder.eof:
        raise StreamError("the LZMA2 stream does not end after its %d bytes" % decoded_size)
    if decoder.unused_data:
        raise StreamError("%d bytes follow the LZMA2 stream's end" % len(decoder.unused_data))
    if len(decoded) != decoded_size:
        raise StreamError("the stream decodes to %d bytes where the header says %d"
                          % (len(decoded), decoded_size))
    if zlib.crc32(decoded) != crc:
        raise StreamError("the decoded bytes fail their CRC-32 check")
    records, offset = [], 0
    while offset < len(decoded):
        if offset + payload_records.HEADER.size > len(decoded):
            raise StreamError("the decoded bytes end inside a record header")
        fields = payload_records.HEADER.unpack_from(decoded, offset)
        if fields[0] != payload_records.MAGIC:
            raise StreamError("decoded record %d does not start with \"tRES\"" % (len(records) + 1))
        size = payload_records.HEADER.size + fields[5] + fields[4]
        if offset + size > len(decoded):
            raise StreamError("decoded record %d claims more bytes than remain"
                              % (len(records) + 1))
        records.append(decoded[offset:offset + size])
        offset += size
    if len(records) != count:
        raise StreamError("the stream holds %d records where the header counts %d"
                          % (len(records), count))
    return records, facts
