#!/usr/bin/env python3
"""Reads the resources of a 32-bit Windows image (PE32) and writes the image anew with
a rebuilt resource section.

    pe_resources.py list FILE

lists the resources of FILE (type, name, language, size, code page), one a line.

The tree has three levels, as the loader searches it: type, then name, then language,
each keyed by an integer id (0..65535) or, for types and names, by a string. A leaf
is a Resource: its bytes (or an object that gives them only when the image is
written, so that a payload of many megabytes need not be held in memory at once)
and the code page field of its data entry.

Writing keeps everything of the image but its resource section and what follows it:
the resource section is rebuilt at its old place, and a section after it can only be
the base relocations (what a MinGW image has there), which move whole, their content
unchanged, to the next free section-aligned address. Everything else that points into
a section would go stale when it moved, so an image with any other section after the
resources is refused. The headers follow the new layout: the section's sizes, the
relocations' place and data directory, SizeOfImage, SizeOfInitializedData, the
resource data directory and the checksum.

A signed image (one with a certificate table) or one with data after its last section
is refused: the signature covers the whole file, so packing must come before signing,
and data that nothing in the headers describes would be lost or left misplaced.
"""

import io
import struct
import sys

RT_ICON = 3
RT_STRING = 6
RT_RCDATA = 10
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24

TYPE_NAMES = {1: "CURSOR", 2: "BITMAP", RT_ICON: "ICON", 4: "MENU", 5: "DIALOG",
              RT_STRING: "STRING", 7: "FONTDIR", 8: "FONT", 9: "ACCELERATOR",
              RT_RCDATA: "RCDATA", 11: "MESSAGETABLE", 12: "GROUP_CURSOR",
              RT_GROUP_ICON: "GROUP_ICON", RT_VERSION: "VERSION", RT_MANIFEST: "MANIFEST"}

PE_OFFSET_FIELD = 0x3C
PE32_MAGIC = 0x10B
FILE_HEADER = 4  # after "PE\0\0"
OPTIONAL_HEADER = 24
SECTION_HEADER_SIZE = 40
# Fields of the PE32 optional header, from its start.
SIZE_OF_INITIALIZED_DATA = 8
SECTION_ALIGNMENT = 32
FILE_ALIGNMENT = 36
SIZE_OF_IMAGE = 56
SIZE_OF_HEADERS = 60
CHECKSUM = 64
RVA_COUNT = 92
DATA_DIRECTORIES = 96

DIRECTORY_RESOURCE = 2
DIRECTORY_CERTIFICATE = 4
DIRECTORY_BASE_RELOCATION = 5
DIRECTORY_NAMES = ["export", "import", "resource", "exception", "certificate",
                   "base relocation", "debug", "architecture", "global pointer", "TLS",
                   "load configuration", "bound import", "import address table",
                   "delay import", "CLR runtime header", "reserved"]

SCN_CNT_INITIALIZED_DATA = 0x00000040

DIRECTORY_TABLE = struct.Struct("<IIHHHH")  # 16 bytes
DIRECTORY_ENTRY = struct.Struct("<II")
DATA_ENTRY = struct.Struct("<IIII")
HIGH_BIT = 0x80000000
# The linker places each resource's data at an 8-byte boundary.
DATA_ALIGNMENT = 8
# Type, name, language.
LEVELS = 3


class ImageError(Exception):
    """An image this module cannot read or rewrite; the message says why."""


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


class ImageBytes:
    """size bytes of an image read from a file, at offset: a resource read from an
    image refers to its bytes in place instead of holding a copy, so that a tree whose
    entries share their data (a hostile image) costs nothing per entry."""

    __slots__ = ("data", "offset", "size")

    def __init__(self, data, offset, size):
        self.data = data
        self.offset = offset
        self.size = size

    def view(self, start=0, count=None):
        end = self.size if count is None else min(self.size, start + count)
        return memoryview(self.data)[self.offset + start:self.offset + end]

    def __bytes__(self):
        return bytes(self.view())

    def write_to(self, out):
        out.write(self.view())
        return self.size


class Resource:
    """One leaf of the tree. data is bytes, or an object with a size attribute and a
    write_to(out) that writes exactly that many bytes when the image is written, so
    that a large resource never has to be held in memory whole (ImageBytes for a
    resource read from an image)."""

    __slots__ = ("data", "codepage")

    def __init__(self, data, codepage=0):
        self.data = data
        self.codepage = codepage

    @property
    def size(self):
        return len(self.data) if isinstance(self.data, (bytes, bytearray)) else self.data.size

    def content(self):
        """The bytes of a resource read from an image (a copy: see view and head)."""
        return bytes(self.data)

    def view(self):
        """The bytes of a resource read from an image, without a copy."""
        if isinstance(self.data, ImageBytes):
            return self.data.view()
        return memoryview(bytes(self.data))

    def head(self, count):
        """The first count bytes (fewer when the resource is shorter), as bytes."""
        if isinstance(self.data, ImageBytes):
            return bytes(self.data.view(0, count))
        return bytes(self.data)[:count]

    def write_to(self, out):
        if isinstance(self.data, (bytes, bytearray)):
            out.write(self.data)
            return
        written = self.data.write_to(out)
        if written != self.data.size:
            raise ImageError("a resource gave %d bytes where %d were announced"
                             % (written, self.data.size))


def key_text(key):
    return '"%s"' % key if isinstance(key, str) else str(key)


def upper_units(name):
    """The UTF-16 units the loader compares a resource name by: it upper-cases each
    unit on its own, so a letter whose upper case is longer stays as it is."""
    upper = "".join(c.upper() if len(c.upper()) == 1 else c for c in name)
    raw = upper.encode("utf-16-le", "surrogatepass")
    return struct.unpack("<%dH" % (len(raw) // 2), raw)


def entry_order(key):
    """Named entries first, by their upper-cased UTF-16 units, then ids ascending: the
    loader finds an entry by binary search in that order."""
    if isinstance(key, str):
        return (0, upper_units(key))
    return (1, key)


def check_key(key, level):
    if isinstance(key, str):
        if level == LEVELS - 1:
            raise ImageError("a language must be a number, not %s" % key_text(key))
        units = len(key.encode("utf-16-le", "surrogatepass")) // 2
        if not 1 <= units <= 0xFFFF:
            raise ImageError("a resource name must have 1 to 65,535 characters")
    elif not isinstance(key, int) or not 0 <= key <= 0xFFFF:
        raise ImageError("resource id %r is not a number from 0 to 65,535" % (key,))


class ResourceTree:
    """type -> name -> language -> Resource, plus the header fields (characteristics,
    time stamp, version) of each directory table read from an image, which are written
    back as they were."""

    def __init__(self):
        self.types = {}
        self.table_headers = {}

    def set(self, type_key, name, language, resource):
        for level, key in enumerate((type_key, name, language)):
            check_key(key, level)
        self.types.setdefault(type_key, {}).setdefault(name, {})[language] = resource

    def leaves(self):
        """(type, name, language, Resource) in the order they are written."""
        for type_key in sorted(self.types, key=entry_order):
            names = self.types[type_key]
            for name in sorted(names, key=entry_order):
                languages = names[name]
                for language in sorted(languages):
                    yield type_key, name, language, languages[language]


class Section:
    __slots__ = ("index", "name", "virtual_size", "virtual_address", "raw_size",
                 "raw_pointer", "characteristics")

    def __init__(self, index, raw):
        self.index = index
        (name, self.virtual_size, self.virtual_address, self.raw_size, self.raw_pointer,
         _, _, _, _, self.characteristics) = struct.unpack("<8sIIIIIIHHI", raw)
        self.name = name.rstrip(b"\0").decode("ascii", "replace")

    @property
    def virtual_end(self):
        return self.virtual_address + max(self.virtual_size, self.raw_size)

    @property
    def raw_end(self):
        return self.raw_pointer + self.raw_size


class PeImage:
    """The headers of a PE32 image and its bytes."""

    def __init__(self, data):
        self.data = data
        if len(data) < PE_OFFSET_FIELD + 4 or data[:2] != b"MZ":
            raise ImageError("not a Windows executable (no MZ header)")
        self.pe = u32(data, PE_OFFSET_FIELD)
        if self.pe + OPTIONAL_HEADER > len(data) or data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ImageError("not a Windows executable (no PE header)")
        file_header = self.pe + FILE_HEADER
        self.section_count = u16(data, file_header + 2)
        optional_size = u16(data, file_header + 16)
        self.optional = self.pe + OPTIONAL_HEADER
        if optional_size < DATA_DIRECTORIES or self.optional + optional_size > len(data):
            raise ImageError("the optional header is cut short")
        magic = u16(data, self.optional)
        if magic != PE32_MAGIC:
            raise ImageError("not a 32-bit (PE32) image: optional header magic 0x%x" % magic)
        self.directory_count = min(u32(data, self.optional + RVA_COUNT),
                                   (optional_size - DATA_DIRECTORIES) // 8)
        self.section_alignment = self.field(SECTION_ALIGNMENT)
        self.file_alignment = self.field(FILE_ALIGNMENT)
        if self.file_alignment == 0 or self.section_alignment == 0:
            raise ImageError("the image has no section or file alignment")
        self.section_table = self.optional + optional_size
        end = self.section_table + SECTION_HEADER_SIZE * self.section_count
        if end > len(data):
            raise ImageError("the section table is cut short")
        self.sections = [
            Section(i, data[self.section_table + SECTION_HEADER_SIZE * i:
                            self.section_table + SECTION_HEADER_SIZE * (i + 1)])
            for i in range(self.section_count)]
        for section in self.sections:
            if section.raw_size and section.raw_end > len(data):
                raise ImageError("section %s reaches past the end of the file" % section.name)

    def field(self, offset):
        """A 32-bit field of the optional header."""
        return u32(self.data, self.optional + offset)

    def field_offset(self, offset):
        return self.optional + offset

    def directory(self, index):
        """(RVA, size) of a data directory entry; (0, 0) when the image has none."""
        if index >= self.directory_count:
            return 0, 0
        return struct.unpack_from("<II", self.data, self.directory_offset(index))

    def directory_offset(self, index):
        return self.optional + DATA_DIRECTORIES + 8 * index

    def section_at(self, rva):
        for section in self.sections:
            if section.virtual_address <= rva < section.virtual_end:
                return section
        return None

    def file_offset(self, rva, size):
        """File offset of size bytes at rva, all inside one section's file data."""
        section = self.section_at(rva)
        if section is None:
            raise ImageError("address 0x%x lies in no section" % rva)
        inside = rva - section.virtual_address
        if inside + size > section.raw_size:
            raise ImageError("%d bytes at 0x%x reach past section %s's file data"
                             % (size, rva, section.name))
        return section.raw_pointer + inside

    @property
    def file_end(self):
        """Where the sections' file data ends: anything after it is overlay."""
        return max([self.field(SIZE_OF_HEADERS)] +
                   [s.raw_end for s in self.sections if s.raw_size])


class ChecksumWriter:
    """Writes to a binary file and keeps the PE checksum of everything written: the
    16-bit little-endian words summed with end-around carry, plus the length. The
    checksum field must be written as zero; the sum is then the file's own.

    0x10000 is 1 modulo 0xFFFF, so a run of bytes read as one little-endian number
    leaves the same remainder as the words it holds, once weighted by 0x100 when it
    starts at an odd offset: one big-number remainder per write instead of a Python
    sum over every word, and no second reading of the file. The end-around carry gives
    that remainder, except that a non-zero sum whose remainder is 0 folds to 0xFFFF."""

    def __init__(self, out):
        self.out = out
        self.length = 0
        self.remainder = 0
        self.nonzero = False

    def write(self, data):
        value = int.from_bytes(data, "little")
        if value:
            self.nonzero = True
            remainder = value % 0xFFFF
            if self.length % 2:
                remainder <<= 8
            self.remainder = (self.remainder + remainder) % 0xFFFF
        self.out.write(data)
        self.length += len(data)

    def checksum(self):
        folded = 0xFFFF if self.nonzero and self.remainder == 0 else self.remainder
        return (folded + self.length) & 0xFFFFFFFF


class ImageTooCostly(ImageError):
    """An image whose resource directory would make a reader do far more work than the
    file's size: entries that share their data or names, as no linker writes them."""


# What reading a resource directory may cost, against the file's size: the data the
# leaves refer to, and the names' characters, each added up over every entry that
# refers to them. A linker writes each resource's data and each name once, so a real
# image refers to at most its own size of each; entries that share their bytes could
# make 65,535 entries of one 4 MB blob a quarter of a terabyte to read.
MAX_REFERRED_PER_FILE_BYTE = 2
MAX_REFERRED_SLACK = 1 << 20
# The most leaves read: the stored payload takes RCDATA ids 1001 to 65535 at most, and
# a linker's own resources are a few hundred; each leaf read costs a few hundred bytes.
MAX_LEAVES = 1 << 17


def read_resources(image):
    """The image's resource tree. Each leaf refers to the image's bytes (ImageBytes)
    instead of copying them. The directory is walked once (a table met twice is
    refused); the data the leaves refer to and the names' bytes, added up over all
    entries, may each be at most twice the file's size (plus 1 MB), and there may be at
    most MAX_LEAVES leaves: past that the image is refused with ImageTooCostly, so that no image makes a reader of its
    resources need much more than its own size in memory or time."""
    tree = ResourceTree()
    rva, size = image.directory(DIRECTORY_RESOURCE)
    if rva == 0:
        return tree
    section = image.section_at(rva)
    if section is None:
        raise ImageError("the resource directory lies in no section")
    base = image.file_offset(rva, 0)
    limit = section.raw_end
    data = image.data
    budget = MAX_REFERRED_PER_FILE_BYTE * len(data) + MAX_REFERRED_SLACK
    spent = {"data": 0, "names": 0}
    names = {}
    leaves = [0]
    visited = set()

    def charge(kind, count):
        spent[kind] += count
        if spent[kind] > budget:
            raise ImageTooCostly(
                "the resource directory's entries refer to more than %s bytes of %s in a "
                "file of %s bytes: its entries share their %s, which no linker writes, and "
                "reading them would cost far more than the file's size"
                % (format(budget, ","), "resource data" if kind == "data" else "names",
                   format(len(data), ","), kind))

    def name_at(offset):
        key = names.get(offset)
        if key is None:
            string = base + offset
            if string + 2 > limit or string + 2 + 2 * u16(data, string) > limit:
                raise ImageError("a resource name lies outside the section")
            length = 2 * u16(data, string)
            charge("names", length)
            key = bytes(data[string + 2:string + 2 + length]).decode("utf-16-le",
                                                                    "surrogatepass")
            names[offset] = key
        else:
            charge("names", 2 * len(key))
        return key

    def table(offset, path):
        if offset in visited:
            raise ImageError("the resource directory refers to a table twice")
        visited.add(offset)
        start = base + offset
        if start + DIRECTORY_TABLE.size > limit:
            raise ImageError("a resource directory table lies outside the section")
        characteristics, stamp, major, minor, named, ids = DIRECTORY_TABLE.unpack_from(
            data, start)
        tree.table_headers[path] = (characteristics, stamp, major, minor)
        if start + DIRECTORY_TABLE.size + DIRECTORY_ENTRY.size * (named + ids) > limit:
            raise ImageError("a resource directory table's entries lie outside the section")
        for index in range(named + ids):
            name_field, target = DIRECTORY_ENTRY.unpack_from(
                data, start + DIRECTORY_TABLE.size + DIRECTORY_ENTRY.size * index)
            if name_field & HIGH_BIT:
                key = name_at(name_field & ~HIGH_BIT)
            else:
                key = name_field
            level = len(path)
            if target & HIGH_BIT:
                if level == LEVELS - 1:
                    raise ImageError("the resource directory is deeper than type, name and "
                                     "language")
                table(target & ~HIGH_BIT, path + (key,))
                continue
            if level != LEVELS - 1:
                raise ImageError("the resource directory has data above the language level")
            entry = base + target
            if entry + DATA_ENTRY.size > limit:
                raise ImageError("a resource data entry lies outside the section")
            data_rva, data_size, codepage, _ = DATA_ENTRY.unpack_from(data, entry)
            offset_in_file = image.file_offset(data_rva, data_size)
            charge("data", data_size)
            leaves[0] += 1
            if leaves[0] > MAX_LEAVES:
                raise ImageTooCostly(
                    "the resource directory has more than %s resources, where an installer "
                    "has at most about 65,000 (its payload takes the resource ids 1001 to "
                    "65535)" % format(MAX_LEAVES, ","))
            tree.set(path[0], path[1], key, Resource(
                ImageBytes(data, offset_in_file, data_size), codepage))

    table(0, ())
    return tree


class SectionLayout:
    """A resource section for a tree: its tables, entries and names as one block of
    bytes, then each resource's data at its offset."""

    def __init__(self, tree, section_rva):
        types = tree.types
        if not types:
            raise ImageError("no resources to write")
        self.check_names(tree)
        # Tables in depth-first order, as the linker lays them out: the root, then each
        # type's table followed by its names' tables.
        tables = [((), sorted(types, key=entry_order))]
        for type_key in tables[0][1]:
            names = types[type_key]
            tables.append(((type_key,), sorted(names, key=entry_order)))
            for name in tables[-1][1]:
                tables.append(((type_key, name), sorted(names[name])))
        table_offsets = {}
        offset = 0
        for path, keys in tables:
            table_offsets[path] = offset
            offset += DIRECTORY_TABLE.size + DIRECTORY_ENTRY.size * len(keys)
        leaves = list(tree.leaves())
        entry_offsets = {}
        for type_key, name, language, _ in leaves:
            entry_offsets[(type_key, name, language)] = offset
            offset += DATA_ENTRY.size
        string_offsets = {}
        strings = bytearray()
        for path, keys in tables:
            for key in keys:
                if isinstance(key, str) and key not in string_offsets:
                    string_offsets[key] = offset + len(strings)
                    raw = key.encode("utf-16-le", "surrogatepass")
                    strings += struct.pack("<H", len(raw) // 2) + raw
        offset += len(strings)
        self.placements = []
        for type_key, name, language, resource in leaves:
            offset = align(offset, DATA_ALIGNMENT)
            self.placements.append((offset, resource))
            offset += resource.size
        self.size = offset

        head = bytearray()
        for path, keys in tables:
            named = sum(isinstance(key, str) for key in keys)
            characteristics, stamp, major, minor = tree.table_headers.get(path, (0, 0, 0, 0))
            head += DIRECTORY_TABLE.pack(characteristics, stamp, major, minor, named,
                                         len(keys) - named)
            for key in keys:
                name_field = (string_offsets[key] | HIGH_BIT) if isinstance(key, str) else key
                child = path + (key,)
                if len(child) < LEVELS:
                    target = table_offsets[child] | HIGH_BIT
                else:
                    target = entry_offsets[child]
                head += DIRECTORY_ENTRY.pack(name_field, target)
        for offset, resource in self.placements:
            head += DATA_ENTRY.pack(section_rva + offset, resource.size, resource.codepage, 0)
        head += strings
        self.head = bytes(head)

    @staticmethod
    def check_names(tree):
        """Two names that differ only in case would be one name to the loader."""
        levels = [tree.types] + list(tree.types.values())
        for keys in levels:
            seen = {}
            for key in keys:
                if isinstance(key, str):
                    folded = upper_units(key)
                    if folded in seen:
                        raise ImageError("resource names %s and %s differ only in case"
                                         % (key_text(seen[folded]), key_text(key)))
                    seen[folded] = key

    def write(self, out):
        """Writes the section's bytes; returns how many."""
        out.write(self.head)
        written = len(self.head)
        for offset, resource in self.placements:
            out.write(bytes(offset - written))
            resource.write_to(out)
            written = offset + resource.size
        return written


def relocation_targets(image):
    """The lowest and highest address a base relocation patches, or None when there
    are none."""
    rva, size = image.directory(DIRECTORY_BASE_RELOCATION)
    if rva == 0 or size == 0:
        return None
    start = image.file_offset(rva, size)
    data = image.data
    lowest, highest = None, None
    offset = start
    while offset + 8 <= start + size:
        page, block_size = struct.unpack_from("<II", data, offset)
        if block_size < 8 or offset + block_size > start + size:
            raise ImageError("a base relocation block has a bad size (%d)" % block_size)
        for index in range(8, block_size - 1, 2):
            entry = u16(data, offset + index)
            if entry >> 12 == 0:  # padding
                continue
            target = page + (entry & 0xFFF)
            lowest = target if lowest is None else min(lowest, target)
            highest = target if highest is None else max(highest, target)
        offset += block_size
    return None if lowest is None else (lowest, highest)


class Rewrite:
    """The checks and the new layout for writing image with another resource tree."""

    def __init__(self, image):
        self.image = image
        rva, size = image.directory(DIRECTORY_CERTIFICATE)
        if rva != 0 or size != 0:
            raise ImageError("the image is signed (it has a certificate table); add "
                             "resources to the unsigned image and sign afterwards")
        if len(image.data) > image.file_end:
            raise ImageError("the image has %d bytes after its last section (overlay data), "
                             "which rewriting would have to move or drop"
                             % (len(image.data) - image.file_end))
        rva, _ = image.directory(DIRECTORY_RESOURCE)
        if rva == 0:
            raise ImageError("the image has no resource section to rebuild")
        self.resources = image.section_at(rva)
        if self.resources is None or self.resources.virtual_address != rva:
            raise ImageError("the resource directory does not start a section of its own")
        ordered = sorted(image.sections, key=lambda s: s.virtual_address)
        if ordered != image.sections:
            raise ImageError("the section table is not in address order")
        for earlier, later in zip(ordered, ordered[1:]):
            if later.raw_size and earlier.raw_size and later.raw_pointer < earlier.raw_end:
                raise ImageError("sections %s and %s overlap in the file"
                                 % (earlier.name, later.name))
        self.following = ordered[self.resources.index + 1:]
        relocation_rva, relocation_size = image.directory(DIRECTORY_BASE_RELOCATION)
        for section in self.following:
            if relocation_rva != section.virtual_address or \
                    relocation_size > max(section.virtual_size, section.raw_size):
                raise ImageError(
                    "section %s follows the resource section and holds something other than "
                    "the base relocations; it would have to move, and what points into it "
                    "would go stale" % section.name)
        for index in range(image.directory_count):
            if index in (DIRECTORY_RESOURCE, DIRECTORY_CERTIFICATE, DIRECTORY_BASE_RELOCATION):
                continue
            rva, size = image.directory(index)
            if rva and rva + size > self.resources.virtual_address:
                raise ImageError("the %s directory lies in or after the resource section"
                                 % DIRECTORY_NAMES[index])
        targets = relocation_targets(image)
        if targets and targets[1] + 4 > self.resources.virtual_address:
            raise ImageError("a base relocation patches the resource section or what follows "
                             "it, whose addresses change")
        if self.resources.raw_pointer % image.file_alignment:
            raise ImageError("the resource section's file data is not aligned")

    def write(self, tree, out):
        """Writes the image with tree as its resources to the binary file out (written
        in order, then seeked back once for the checksum); returns its size."""
        image = self.image
        layout = SectionLayout(tree, self.resources.virtual_address)
        raw_size = align(layout.size, image.file_alignment)
        head = bytearray(image.data[:self.resources.raw_pointer])

        def put(offset, value):
            struct.pack_into("<I", head, offset, value)

        def section_field(section, offset, value):
            put(image.section_table + SECTION_HEADER_SIZE * section.index + offset, value)

        section_field(self.resources, 8, layout.size)  # VirtualSize
        section_field(self.resources, 16, raw_size)  # SizeOfRawData
        put(image.directory_offset(DIRECTORY_RESOURCE) + 4, layout.size)
        initialized = image.field(SIZE_OF_INITIALIZED_DATA)
        if self.resources.characteristics & SCN_CNT_INITIALIZED_DATA:
            initialized += raw_size - align(self.resources.raw_size, image.file_alignment)
        put(image.field_offset(SIZE_OF_INITIALIZED_DATA), initialized)
        virtual_end = self.resources.virtual_address + layout.size
        raw_end = self.resources.raw_pointer + raw_size
        for section in self.following:
            address = align(virtual_end, image.section_alignment)
            section_field(section, 12, address)  # VirtualAddress
            if section.raw_size:
                section_field(section, 20, raw_end)  # PointerToRawData
            put(image.directory_offset(DIRECTORY_BASE_RELOCATION), address)
            virtual_end = address + max(section.virtual_size, section.raw_size)
            raw_end += section.raw_size
        put(image.field_offset(SIZE_OF_IMAGE), align(virtual_end, image.section_alignment))
        put(image.field_offset(CHECKSUM), 0)

        summed = ChecksumWriter(out)
        summed.write(head)
        written = layout.write(summed)
        summed.write(bytes(raw_size - written))
        for section in self.following:
            summed.write(image.data[section.raw_pointer:section.raw_end])
        out.flush()
        size = out.tell()
        out.seek(image.field_offset(CHECKSUM))
        out.write(struct.pack("<I", summed.checksum()))
        out.seek(size)
        out.flush()
        return size


def rewritten(data, tree):
    """The image data with tree as its resources, as bytes."""
    out = io.BytesIO()
    Rewrite(PeImage(data)).write(tree, out)
    return out.getvalue()


def describe(key, level):
    if level == 0 and isinstance(key, int) and key in TYPE_NAMES:
        return "%s(%d)" % (TYPE_NAMES[key], key)
    if level == 2:
        return "0x%04x" % key
    return key_text(key)


def main(argv):
    if len(argv) != 2 or argv[0] != "list":
        print("usage: pe_resources.py list FILE", file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as source:
            tree = read_resources(PeImage(source.read()))
    except (OSError, ImageError) as error:
        print("pe_resources.py: %s: %s" % (argv[1], error), file=sys.stderr)
        return 1
    for type_key, name, language, resource in tree.leaves():
        print("%-16s %-8s %s %9d bytes, code page %d" % (
            describe(type_key, 0), describe(name, 1), describe(language, 2), resource.size,
            resource.codepage))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
