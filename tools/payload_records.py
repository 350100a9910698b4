#!/usr/bin/env python3
"""Turns a payload into the installer's archive records and an .rc file placing them.

Each payload file becomes one record file:

    offset  size  field
    0       4     "tRES"
    4       4     format version, 1
    8       2     reserved, 0
    10      8     a time stamp (FILETIME: UTC, 100 ns since 1601), which the installer
                  ignores: $SOURCE_DATE_EPOCH when it is set, else 1970-01-01 00:00:00
                  UTC; never the file's own time, so that one payload content always
                  gives the same bytes
    18      4     content size
    22      2     path length
    24      n     archive path: ASCII, backslash-separated, relative, no terminating zero
    24 + n  size  content

little-endian, without alignment. The .rc file places the records as language-neutral
RCDATA resources with ids from 1001 upward, sorted by archive path bytes; the ids are the
order in which the installer extracts them.

Input is either a payload folder (--payload; files directly in it get the ".\\" prefix,
since that is how the archive names files that land in the work folder itself) or a
manifest (--manifest) of "ARCHIVE_PATH<TAB>SOURCE_FILE" lines, whose archive paths are
taken as written; relative source files are relative to the manifest's folder.

A path the installer would refuse or could write outside its work folder stops the
build here, with a message naming the file, rather than producing an installer that
fails on the user's machine; so do two paths that are one file to Windows (which
ignores case and a leading ".\\") and a path that needs a folder where another record
is a file.

With --release (what tools/make-installer asks for) the payload must also be one an
installer can ship: it must hold the two programs the installer starts, each a program
32-bit Windows can start, and every file must fit under a long %TEMP%. The project's
test images leave these out on purpose, so the build itself does not ask for them.

The version folder names the version the payload installs: the one folder at the
payload's root whose name has the shape of a version (four numbers from 0 to 65535
joined by dots, without leading zeros, as in "2.4.1739.5352") and that holds the setup
program. The installer runs the setup program from there, and the packer writes that
name into the image as the product version.

Imported by the packer (tools/pack_installer.py) for the same collection, checks and
record bytes.
"""

import os
import stat
import struct
import sys

MAGIC = b"tRES"
FORMAT_VERSION = 1
HEADER = struct.Struct("<4sIHQIH")  # 24 bytes
FIRST_ID = 1001
LAST_ID = 0xFFFF
MAX_PATH_BYTES = 259  # the installer copies a path into a 260-byte buffer with its zero
MAX_DATA_SIZE = 0xFFFFFFFF
# 1601-01-01 to 1970-01-01 in 100 ns units.
FILETIME_UNIX_EPOCH = 116444736000000000
FILETIME_PER_SECOND = 10_000_000
# The records' time stamp: the installer never reads it, so a pack writes no time of
# its own or of the files (the same content must give the same installer, byte for
# byte). A build that wants a time there names it the reproducible-builds way, as
# seconds since 1970 in $SOURCE_DATE_EPOCH; otherwise it is 1970-01-01 00:00:00 UTC.
SOURCE_DATE_EPOCH = "SOURCE_DATE_EPOCH"
FIXED_FILETIME = FILETIME_UNIX_EPOCH
MAX_SOURCE_DATE_EPOCH = (0xFFFFFFFFFFFFFFFF - FILETIME_UNIX_EPOCH) // FILETIME_PER_SECOND
# Characters that no Windows file name may hold (besides control characters, the
# separators and ':', which are checked on their own).
FORBIDDEN_NAME_CHARS = set(b'<>"|?*')
# Names that Windows opens as devices, whatever the folder or extension.
DEVICE_NAMES = {b"CON", b"PRN", b"AUX", b"NUL", b"CONIN$", b"CONOUT$"}
DEVICE_NAMES |= {b"COM%d" % i for i in range(1, 10)} | {b"LPT%d" % i for i in range(1, 10)}

# The two programs the installer starts: the setup program in the version folder,
# the updater in the work folder itself. Windows finds a file whatever the case of its
# name, so the payload's names are compared without case.
SETUP_PROGRAM = b"TarvikUpdaterSetup.exe"
UPDATER_PROGRAM = b"TarvikUpdater.exe"
VERSION_PARTS = 4
VERSION_PART_MAX = 0xFFFF
VERSION_EXAMPLE = "2.4.1739.5352"

# Every file lands at %TEMP%\tvnXXXXXXXX\<archive path>, and Windows XP to 7 refuse a
# file path past 259 characters. The longest %TEMP% a default installation gives is
# XP's, for a user name of 20 characters (the most XP allows); Vista's and 7's
# "C:\Users\<user>\AppData\Local\Temp\" is 18 characters shorter. The work folder
# is "tvn" and the tick count in hexadecimal, at most 8 digits. A longer path is
# refused, not just warned about: the installer would fail after the download on
# every machine whose %TEMP% is that long, where the user sees only an error code and
# the distributor learns of it from nobody, while a warning scrolls away in the
# build's output; and 180 bytes leave four times the room the real payload's longest
# path takes, so only a mistake gets there.
LONGEST_TEMP = "C:\\Documents and Settings\\%s\\Local Settings\\Temp\\"
LONGEST_USER_NAME = 20
LONGEST_WORK_FOLDER = len(LONGEST_TEMP % ("u" * LONGEST_USER_NAME)) + len("tvn") + 8
MAX_FILE_PATH = 259
MAX_RELEASE_PATH_BYTES = MAX_FILE_PATH - LONGEST_WORK_FOLDER - 1  # 180

PROG = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "payload_records.py"


class PayloadError(Exception):
    """A problem with one payload file; the message names it."""


def show(raw):
    """A path for messages: as the terminal would show it, bytes that are not UTF-8
    escaped."""
    if isinstance(raw, str):
        raw = os.fsencode(raw)
    return raw.decode("utf-8", "backslashreplace")


IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
PE32_MAGIC = 0x10B
# What windows_program_problem reads of a file: the DOS header's pointer and the PE
# headers that a linker puts well inside the first 4 KB.
PROGRAM_HEAD_BYTES = 4096


def windows_program_problem(head):
    """Why a file that begins with head (its first PROGRAM_HEAD_BYTES bytes, or all of
    a shorter file) is no program the installer can start on 32-bit Windows XP to 7,
    or None. CreateProcess refuses such a file with 193 (not a valid Win32
    application), so every run of an installer that carries it fails."""
    if head[:2] != b"MZ" or len(head) < 0x40:
        return "it is not a Windows program (it does not begin with \"MZ\")"
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    if pe + 24 + 2 > len(head) or head[pe:pe + 4] != b"PE\0\0":
        return "it is not a Windows program (no PE header where its DOS header points)"
    machine, characteristics = struct.unpack_from("<H", head, pe + 4)[0], \
        struct.unpack_from("<H", head, pe + 22)[0]
    magic = struct.unpack_from("<H", head, pe + 24)[0]
    if machine != IMAGE_FILE_MACHINE_I386 or magic != PE32_MAGIC:
        return ("it is not a 32-bit x86 program (machine 0x%04X, optional header 0x%03X): "
                "32-bit Windows cannot start it" % (machine, magic))
    if characteristics & IMAGE_FILE_DLL or not characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return "it is a library (DLL) or an object, not a program Windows can start"
    return None


def path_problem(archive_path):
    """Why the installer must not get this archive path, or None when it may."""
    if not archive_path:
        return "the archive path is empty"
    if len(archive_path) > MAX_PATH_BYTES:
        return "the archive path is %d bytes long; it must be below 260" % len(archive_path)
    if any(b < 0x20 or b > 0x7E for b in archive_path):
        return "the archive path holds bytes that are not printable ASCII"
    if b"/" in archive_path:
        return 'the archive path holds "/"; the archive separates folders with "\\"'
    if archive_path.startswith(b"\\"):
        return "the archive path is absolute"
    if b":" in archive_path:
        return "the archive path holds a drive letter or a stream name (\":\")"
    elements = archive_path.split(b"\\")
    for index, element in enumerate(elements):
        if element == b"..":
            return 'the archive path holds ".."'
        if element == b"":
            return "the archive path has an empty element"
        if element == b"." and index == 0 and len(elements) > 1:
            continue  # ".\name": a file of the work folder itself
        if element.strip(b". ") == b"":
            return 'the archive path has an element "%s" made of dots' % show(element)
        if element.endswith((b".", b" ")):
            # Windows drops trailing dots and spaces, so the file would get another name.
            return 'the archive path element "%s" ends with a dot or a space' % show(element)
        if any(c in FORBIDDEN_NAME_CHARS for c in element):
            return 'the archive path element "%s" holds a character Windows forbids' % show(
                element)
        if element.split(b".")[0].rstrip(b" ").upper() in DEVICE_NAMES:
            return 'the archive path element "%s" names a Windows device' % show(element)
    return None


def source_date_epoch_problem(value):
    """Why a $SOURCE_DATE_EPOCH value is not seconds since 1970, or None."""
    if not value.isascii() or not value.isdigit():
        return "it is not a whole number of seconds since 1970 (as \"date +%s\" prints it)"
    if int(value) > MAX_SOURCE_DATE_EPOCH:
        return ("it is above %d, the last second the records' time stamp holds (in the "
                "year 60056)" % MAX_SOURCE_DATE_EPOCH)
    return None


def record_filetime(environ=None):
    """The time stamp every record carries (a FILETIME): $SOURCE_DATE_EPOCH when it is
    set, else the fixed FIXED_FILETIME; raises PayloadError for a value that is not a
    time. An empty value counts as unset, as in Python's own tools."""
    value = (os.environ if environ is None else environ).get(SOURCE_DATE_EPOCH, "")
    if not value:
        return FIXED_FILETIME
    problem = source_date_epoch_problem(value)
    if problem:
        raise PayloadError('%s="%s" is refused: %s; unset it for the fixed time stamp '
                           '(1970-01-01)' % (SOURCE_DATE_EPOCH, value, problem))
    return FILETIME_UNIX_EPOCH + int(value) * FILETIME_PER_SECOND


def filetime_of(st):
    """The time stamp of a file's record: the same for every file (record_filetime),
    whatever its own times."""
    return record_filetime()


# What an OSError's number means for a file the tools were told to read, as the end of
# a sentence that begins with the file's name.
_OS_PROBLEMS = {
    "ENOENT": "does not exist",
    "ENOTDIR": "does not exist: a part of its path is a file, not a folder",
    "EACCES": "cannot be read: permission denied",
    "EPERM": "cannot be read: permission denied",
    "EISDIR": "is a folder, not a file",
    "ENAMETOOLONG": "has a path too long for this system",
    "ELOOP": "is a loop of symbolic links",
    "EIO": "cannot be read: the disk reported an input/output error",
}


def os_problem(error):
    """An OSError as the end of a sentence about its file (not "[Errno 2] ...")."""
    import errno  # cheap, and only when something failed
    name = errno.errorcode.get(error.errno)
    if name in _OS_PROBLEMS:
        return _OS_PROBLEMS[name]
    reason = error.strerror or str(error)
    return "cannot be read: %s" % (reason[:1].lower() + reason[1:])


def make_record(archive_path, content, filetime):
    return HEADER.pack(MAGIC, FORMAT_VERSION, 0, filetime, len(content),
                       len(archive_path)) + archive_path + content


def walk_payload(root, problems, warnings):
    """Lists (archive path, source path) for every file under root.

    Hidden files count like any other. A symbolic link is followed only while it stays
    inside the payload folder; one that leads out of it, dangles or loops is a problem.
    The walk keeps its own list of folders to visit, so no depth of folders exhausts
    the interpreter's stack, and it does not go below a folder whose files' paths
    would already be too long for the archive: that folder is named instead.
    """
    root_real = os.path.realpath(root)
    inside = root_real.rstrip(os.sep) + os.sep

    def within(real):
        return real == root_real or real.startswith(inside)

    found = []
    # (folder, archive prefix, real paths of the folders above it); popped from the
    # end, so each folder's entries are pushed in reverse to be visited in name order.
    pending = [(root, b"", (root_real,))]
    while pending:
        folder, prefix, ancestors = pending.pop()
        try:
            entries = sorted(os.scandir(folder), key=lambda e: e.name)
        except OSError as error:
            problems.append("%s: the folder %s" % (show(folder), os_problem(error)))
            continue
        if not entries and prefix:
            warnings.append("%s: empty folder; the archive holds files only, so it is left out"
                            % show(folder))
            continue
        if len(prefix) >= MAX_PATH_BYTES:
            # Every path below would be longer than the archive can carry (and, this
            # deep, than the system may open).
            problems.append(
                "%s: this folder lies %d bytes deep in the payload; every file in it would "
                "have a path of at least %d bytes, and the archive carries paths of at most "
                "%d" % (show(folder), len(prefix) - 1, len(prefix) + 1, MAX_PATH_BYTES))
            continue
        subfolders = []
        for entry in entries:
            name = os.fsencode(entry.name)
            source = os.path.join(folder, entry.name)
            if b"\\" in name:
                problems.append('%s: the file name holds "\\", the archive\'s folder separator'
                                % show(source))
                continue
            if entry.is_symlink():
                real = os.path.realpath(source)
                if not within(real):
                    problems.append("%s: symbolic link leads outside the payload folder (to %s)"
                                    % (show(source), show(real)))
                    continue
                if not os.path.exists(real):
                    problems.append("%s: broken symbolic link" % show(source))
                    continue
            try:
                st = os.stat(source)
            except OSError as error:
                problems.append("%s: the file %s" % (show(source), os_problem(error)))
                continue
            if stat.S_ISDIR(st.st_mode):
                real = os.path.realpath(source)
                if real in ancestors:
                    problems.append("%s: symbolic link loop" % show(source))
                    continue
                subfolders.append((source, prefix + name + b"\\", ancestors + (real,)))
            elif stat.S_ISREG(st.st_mode):
                found.append(((prefix or b".\\") + name, source))
            else:
                problems.append("%s: not a regular file" % show(source))
        pending.extend(reversed(subfolders))
    found.sort(key=lambda item: item[0])
    return found


def read_manifest(manifest, problems):
    base = os.path.dirname(os.path.abspath(manifest))
    items = []
    with open(manifest, "rb") as f:
        for number, line in enumerate(f.read().split(b"\n"), 1):
            line = line.rstrip(b"\r")
            if not line.strip():
                continue
            if line.count(b"\t") != 1:
                problems.append('%s:%d: expected "ARCHIVE_PATH<TAB>SOURCE_FILE"'
                                % (show(manifest), number))
                continue
            archive_path, source = line.split(b"\t")
            if b"\0" in source or not source:
                problems.append("%s:%d: the source file's name %s" % (
                    show(manifest), number, "holds a NUL byte" if source else "is empty"))
                continue
            items.append((archive_path, os.path.join(base, os.fsdecode(source))))
    return items


def work_folder_path(archive_path):
    """Where the installer writes the file, relative to its work folder: a leading ".\\"
    names the work folder itself and is gone once Windows makes the path whole."""
    return archive_path[2:] if archive_path.startswith(b".\\") else archive_path


def windows_key(archive_path):
    """The file an archive path is to Windows: "/" and "\\" alike, leading ".\\"
    gone, case ignored (the payload's paths are ASCII, which Windows folds as lower()
    does)."""
    path = archive_path.replace(b"/", b"\\")
    while path.startswith(b".\\"):
        path = path[2:]
    return path.lower()


def version_problem(name):
    """Why a folder name (bytes) is not a version, or None when it is one."""
    parts = name.split(b".")
    if len(parts) != VERSION_PARTS:
        return "it has %d part%s, not %d" % (len(parts), "" if len(parts) == 1 else "s",
                                            VERSION_PARTS)
    for part in parts:
        if not part:
            return "it has an empty part"
        if not all(0x30 <= c <= 0x39 for c in part):
            return '"%s" is not a number' % show(part)
        if len(part) > 1 and part.startswith(b"0"):
            return '"%s" has a leading zero' % show(part)
        if int(part) > VERSION_PART_MAX:
            return '"%s" is above %d' % (show(part), VERSION_PART_MAX)
    return None


def find_version(records, origin):
    """The payload's version (str) and None, or None and why there is none.

    The version folder is the one folder at the root that has the shape of a version
    and holds the setup program directly."""
    versions = []
    others = []
    for archive_path, _, _ in records:
        path = work_folder_path(archive_path)
        if path.rsplit(b"\\", 1)[-1].lower() != SETUP_PROGRAM.lower():
            continue
        parts = path.split(b"\\")
        problem = version_problem(parts[0]) if len(parts) == 2 else None
        if len(parts) == 2 and problem is None:
            versions.append(parts[0].decode("ascii"))
        elif problem is not None:
            others.append('"%s" holds it but is not a version: %s' % (show(parts[0]), problem))
        else:
            others.append('the payload has it at "%s"' % show(path))
    if len(versions) == 1:
        return versions[0], None
    if versions:
        return None, (
            '%s: %d version folders hold the setup program "%s" (%s); the payload must hold '
            'exactly one, named after the version it installs'
            % (show(origin), len(versions), show(SETUP_PROGRAM),
               ", ".join('"%s"' % v for v in sorted(versions))))
    return None, (
        '%s: no version folder: the payload must hold the setup program "%s" in one folder '
        'at its root named after the version it installs, four numbers from 0 to %d joined '
        'by dots without leading zeros (such as "%s\\%s"), where the installer starts it%s'
        % (show(origin), show(SETUP_PROGRAM), VERSION_PART_MAX, VERSION_EXAMPLE,
           show(SETUP_PROGRAM), "".join("; " + other for other in others)))


def program_problem(source):
    """Why the file at source is no program 32-bit Windows can start, or None."""
    try:
        with open(source, "rb") as f:
            head = f.read(PROGRAM_HEAD_BYTES)
    except OSError as error:
        return os_problem(error)
    problem = windows_program_problem(head)
    return None if problem is None else "cannot be started: " + problem


def release_problems(records, origin):
    """What makes a payload that passed the archive's own rules fail every run, or the
    runs of some users, once it is shipped."""
    problems = []
    _, version_missing = find_version(records, origin)
    if version_missing:
        problems.append(version_missing)
    paths = [work_folder_path(archive_path) for archive_path, _, _ in records]
    if UPDATER_PROGRAM.lower() not in {path.lower() for path in paths}:
        name = UPDATER_PROGRAM.lower()
        elsewhere = [path for path in paths if path.rsplit(b"\\", 1)[-1].lower() == name]
        hint = " (the payload has it at %s)" % ", ".join(
            '"%s"' % show(path) for path in elsewhere) if elsewhere else ""
        problems.append('%s: the updater program "%s" is missing%s; the installer starts it '
                        'from there after unpacking, so every run would fail'
                        % (show(origin), show(UPDATER_PROGRAM), hint))
    version, _ = find_version(records, origin)
    programs = [(UPDATER_PROGRAM.lower(), "the updater program")]
    if version is not None:
        programs.insert(0, ((version.encode("ascii") + b"\\" + SETUP_PROGRAM).lower(),
                            "the setup program"))
    for key, what in programs:
        for (archive_path, source, _), path in zip(records, paths):
            if path.lower() == key:
                problem = program_problem(source)
                if problem:
                    problems.append(
                        '%s: %s "%s" %s; the installer starts it after unpacking, so '
                        'every run would fail (Windows reports 193, not a valid Win32 '
                        'application)' % (show(source), what, show(path), problem))
    for (_, source, _), path in zip(records, paths):
        if len(path) > MAX_RELEASE_PATH_BYTES:
            problems.append(
                '%s: "%s" is %d bytes long; under the longest usual %%TEMP%%, "%s" (Windows '
                'XP), the installer would write it to a path of %d characters, and Windows XP '
                'to 7 refuse paths past %d: keep paths in the payload at most %d bytes'
                % (show(source), show(path), len(path),
                   LONGEST_TEMP % ("<user name of %d characters>" % LONGEST_USER_NAME),
                   LONGEST_WORK_FOLDER + 1 + len(path), MAX_FILE_PATH, MAX_RELEASE_PATH_BYTES))
    return problems


def collision_problems(records):
    """Two records that are one file to Windows, or a record that needs a folder where
    another is a file: the installer would write one over the other, or fail on every
    run when it cannot make the folder. Each problem names both."""
    problems = []
    files = {}
    kept = []
    for record in records:
        archive_path, source, _ = record
        key = windows_key(archive_path)
        if key in files:
            other_path, other_source = files[key]
            problems.append(
                '%s: archive path "%s" and "%s" (from %s) are one file to Windows, which '
                'ignores case and a leading ".\\"; the installer would write one over the '
                'other' % (show(source), show(archive_path), show(other_path),
                           show(other_source)))
            continue
        files[key] = (archive_path, source)
        kept.append(record)
    folders = {}
    for archive_path, source, _ in kept:
        parts = windows_key(archive_path).split(b"\\")
        for depth in range(1, len(parts)):
            folders.setdefault(b"\\".join(parts[:depth]), (archive_path, source))
    for key, (archive_path, source) in files.items():
        if key in folders:
            other_path, other_source = folders[key]
            folder = other_path.replace(b"/", b"\\")
            while folder.startswith(b".\\"):
                folder = folder[2:]
            folder = folder[:len(key)]
            problems.append(
                '%s: archive path "%s" needs a folder "%s", but "%s" (from %s) is a file of '
                'that name to Windows%s; the installer could not make the folder, and every '
                'run would fail'
                % (show(other_source), show(other_path), show(folder), show(archive_path),
                   show(source), "" if work_folder_path(archive_path) == folder
                   else ", which ignores case"))
    return problems


def collect(payload=None, manifest=None, release=False, conflicts_allowed=False):
    """Returns the records to write, as (archive path, source, stat) sorted by path, from
    a payload folder or a manifest; release adds the checks of a shipped installer."""
    problems, warnings = [], []
    record_filetime()  # a $SOURCE_DATE_EPOCH that is no time is refused before all else
    if payload is not None:
        if not os.path.isdir(payload):
            raise PayloadError("%s: the payload folder %s" % (
                show(payload), "does not exist" if not os.path.lexists(payload)
                else "is not a folder"))
        items = walk_payload(payload, problems, warnings)
        origin = payload
    else:
        try:
            items = read_manifest(manifest, problems)
        except OSError as error:
            raise PayloadError("%s: the manifest %s" % (show(manifest), os_problem(error)))
        origin = manifest

    records = []
    for archive_path, source in items:
        problem = path_problem(archive_path)
        if problem:
            problems.append("%s: %s" % (show(source), problem))
            continue
        try:
            st = os.stat(source)
        except OSError as error:
            problems.append("%s: the file %s" % (show(source), os_problem(error)))
            continue
        if not stat.S_ISREG(st.st_mode):
            problems.append("%s: not a regular file" % show(source))
            continue
        if st.st_size > MAX_DATA_SIZE:
            problems.append("%s: the file is %s bytes; a payload record holds at most %s "
                            "bytes (4 GiB less one byte)"
                            % (show(source), "{:,}".format(st.st_size),
                               "{:,}".format(MAX_DATA_SIZE)))
            continue
        records.append((archive_path, source, st))
    if not conflicts_allowed:
        problems += collision_problems(records)

    if not problems and not records:
        problems.append("%s: the payload is empty" % show(origin))
    if release:
        problems += release_problems(records, origin)
    if len(records) > LAST_ID - FIRST_ID + 1:
        problems.append("%s: %d files; resource ids end at %d"
                        % (show(origin), len(records), LAST_ID))
    for warning in warnings:
        print("%s: warning: %s" % (PROG, warning), file=sys.stderr)
    if problems:
        raise PayloadError("\n".join(problems))
    records.sort(key=lambda record: record[0])
    return records


def read_record(archive_path, source, st):
    """The record of one payload file, refused when the file is not what it was when
    collected."""
    with open(source, "rb") as f:
        content = f.read(st.st_size + 1)
    if len(content) != st.st_size:
        raise PayloadError("%s: changed while being read" % show(source))
    return make_record(archive_path, content, filetime_of(st))


# A pack holds one piece of a file at a time, never a whole file: its memory stays
# the same whatever the payload's largest file.
COPY_PIECE = 1 << 16


def write_record(out, archive_path, source, st):
    """Writes the record of one payload file to out, reading the file a piece at a time;
    refused when the file is not what it was when collected, or cannot be read. Returns
    the bytes written. An error in writing to out is left to the caller."""
    try:
        f = open(source, "rb", buffering=0)
    except OSError as error:
        raise PayloadError("%s: the file %s" % (show(source), os_problem(error)))
    with f:
        out.write(HEADER.pack(MAGIC, FORMAT_VERSION, 0, filetime_of(st), st.st_size,
                              len(archive_path)) + archive_path)
        piece = bytearray(COPY_PIECE)
        view = memoryview(piece)
        left = st.st_size
        while True:
            try:
                count = f.readinto(piece)
            except OSError as error:
                raise PayloadError("%s: the file %s" % (show(source), os_problem(error)))
            if not count:
                break
            if count > left:
                raise PayloadError("%s: changed while being read" % show(source))
            out.write(view[:count])
            left -= count
        if left:
            raise PayloadError("%s: changed while being read" % show(source))
    return record_size(archive_path, st)


def record_size(archive_path, st):
    return HEADER.size + len(archive_path) + st.st_size


def write_if_changed(path, data):
    """Leaves an unchanged file alone, so that nothing downstream sees it as new."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def fingerprint(records, out_dir):
    """Changes whenever a record could: a file added, removed, renamed or rewritten (a
    rewrite changes the change time even when the modification time is put back), the
    records' time stamp ($SOURCE_DATE_EPOCH) changed, or this script changed."""
    import hashlib  # only for the build's fingerprints: a pack does without it
    digest = hashlib.sha256()
    with open(os.path.abspath(__file__), "rb") as f:
        digest.update(f.read())
    digest.update(os.fsencode(out_dir) + b"\0")
    digest.update(b"time stamp %d\0" % record_filetime())
    for archive_path, source, st in records:
        digest.update(b"%s\0%s\0%d %d %d %d %d\0" % (
            archive_path, os.fsencode(os.path.abspath(source)), st.st_size, st.st_mtime_ns,
            st.st_ctime_ns, st.st_ino, st.st_dev))
    return digest.hexdigest()


def write_outputs(records, out_dir):
    """Writes the records and payload.rc into out_dir, leaving every file whose content
    stays the same untouched, so that an unchanged payload neither recompiles the
    resources nor relinks the image."""
    out_dir = os.path.abspath(out_dir)
    if '"' in out_dir:
        raise PayloadError('%s: the output folder\'s path must not hold \'"\'' % show(out_dir))
    rc_path = os.path.join(out_dir, "payload.rc")
    stamp_path = os.path.join(out_dir, "inputs.sha256")
    stamp = fingerprint(records, out_dir)
    # The build runs this on every build; when nothing changed, the files need not be
    # read at all.
    try:
        with open(stamp_path) as f:
            if f.read().strip() == stamp and os.path.isfile(rc_path):
                return rc_path
    except OSError:
        pass

    os.makedirs(out_dir, exist_ok=True)
    lines = ["// Payload records, made by tools/payload_records.py. Do not edit.",
             "LANGUAGE 0, 0"]
    import hashlib  # only for the build's fingerprints: a pack does without it
    digest = hashlib.sha256()
    wanted = set()
    for resource_id, (archive_path, source, st) in enumerate(records, FIRST_ID):
        record = read_record(archive_path, source, st)
        name = "%d.bin" % resource_id
        wanted.add(name)
        write_if_changed(os.path.join(out_dir, name), record)
        digest.update(hashlib.sha256(record).digest())
        # windres reads the file relative to its own working folder, so the path is
        # absolute; forward slashes need no escaping in an .rc string.
        lines.append('%d RCDATA "%s"' % (resource_id, os.path.join(out_dir, name).replace(
            os.sep, "/")))
    # Records from an earlier, larger payload.
    for name in os.listdir(out_dir):
        if name.endswith(".bin") and name not in wanted:
            os.remove(os.path.join(out_dir, name))
    # The resource compiler's dependency scan does not see the record files, so the
    # digest makes the .rc change whenever any record does.
    lines.insert(1, "// records: %d, digest: %s" % (len(records), digest.hexdigest()))
    write_if_changed(rc_path, ("\n".join(lines) + "\n").encode("ascii"))
    write_if_changed(stamp_path, (stamp + "\n").encode("ascii"))
    return rc_path


def main(argv):
    import argparse  # only for the command line: a pack imports this module without it
    parser = argparse.ArgumentParser(
        prog=PROG, description="Makes the installer's payload records and their .rc file.")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--payload", metavar="DIR", help="every file under DIR")
    source.add_argument("--manifest", metavar="FILE",
                        help='lines "ARCHIVE_PATH<TAB>SOURCE_FILE", taken as written')
    parser.add_argument("--out-dir", metavar="DIR", help="where records and payload.rc go")
    parser.add_argument("--check", action="store_true",
                        help="only check the payload, write nothing")
    parser.add_argument("--release", action="store_true",
                        help="also require what a shipped installer needs: the setup and "
                        "updater programs, each a program 32-bit Windows can start, and "
                        "paths that fit under a long %%TEMP%%")
    args = parser.parse_args(argv)
    if not args.check and not args.out_dir:
        parser.error("--out-dir is required unless --check is given")
    try:
        records = collect(args.payload, args.manifest, args.release)
        if args.check:
            total = sum(st.st_size for _, _, st in records)
            print("%s: %d files, %d content bytes, longest path %d bytes"
                  % (PROG, len(records), total, max(len(r[0]) for r in records)))
            return 0
        write_outputs(records, args.out_dir)
    except PayloadError as error:
        for line in str(error).splitlines():
            print("%s: error: %s" % (PROG, line), file=sys.stderr)
        return 1
    except OSError as error:
        print("%s: error: %s: %s" % (PROG, show(error.filename or ""), error.strerror),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        print("%s: interrupted" % PROG, file=sys.stderr)
        sys.exit(130)
