"""What a finished installer image holds, read the way the installer itself reads it:
its settings, its payload records, its signature and tag, and whether a run of it can
succeed anywhere. Used by installer-info (which prints it) and try-installer (which
takes the statistics host from it).

inspect(path) returns the facts as a dictionary of plain values (what installer-info
--json prints); render(facts) turns them into text lines.

The installer's own rules, mirrored here:
  - settings, RCDATA 1000 language-neutral: "tSET", format 2 (or 1, from before the
    payload check), host length 1..253, version length 7..23; format 2 then holds the
    CRC-32 and the count of the payload's records; the resource is exactly 20 (12 for
    format 1) + both lengths, a host of letters, digits, "-" and ".", a version of
    four numbers 0..65535 joined by "." without leading zeros. Damaged settings fail
    every run with 13 before anything is unpacked; without the resource the defaults
    below apply.
  - with format 2, the records must sum to the settings' CRC-32 and count (the bytes
    of every record resource end to end, which a compressed payload decodes to), or
    every run fails with 13 before any program starts.
  - payload records, every RCDATA resource that starts with "tRES", in the order the
    installer enumerates them (named resources first, then ids ascending): a header
    of 24 bytes, a path length of 1 to 259, path and data within the resource (13
    otherwise); a path of printable ASCII without ":", not starting with a separator,
    with no element made only of dots and spaces (but "."), and no device name (161
    otherwise). A resource without the magic is passed over.
  - the setup program is "<version>\\TarvikUpdaterSetup.exe" in the work folder, with
    the version of the settings; the updater is "TarvikUpdater.exe" there.
  - the tag is read after the signature exactly as installer-tag reads it.
"""

import hashlib
import importlib.machinery
import os
import struct
import sys
import types
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import authenticode  # noqa: E402
import compressed_payload  # noqa: E402
import payload_records  # noqa: E402
import pe_resources  # noqa: E402

# What an image without settings uses: the values of every release before settings.
DEFAULT_STATS_HOST = "stats.quenza.test"
DEFAULT_VERSION = "2.4.1739.5352"
TEST_HOST_SUFFIXES = (".test", ".example", ".invalid", ".localhost")

SETTINGS_ID = 1000
SETTINGS_MAGIC = b"tSET"
SETTINGS_FORMAT = 2
SETTINGS_FORMAT_WITHOUT_CHECK = 1
SETTINGS_HEADER = struct.Struct("<4sIHH")
SETTINGS_CHECK = struct.Struct("<II")
MAX_HOST_LENGTH = 253
MIN_VERSION_LENGTH = 7
MAX_VERSION_LENGTH = 23
LANGUAGE_NEUTRAL = 0

RECORD_MAGIC = b"tRES"
RECORD_HEADER = struct.Struct("<4sIHQIH")
MAX_RECORD_PATH = 259
ERROR_INVALID_DATA = 13
ERROR_BAD_PATHNAME = 161
DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}
DEVICE_NAMES |= {"COM%d" % i for i in range(1, 10)} | {"LPT%d" % i for i in range(1, 10)}

SETUP_PROGRAM = "TarvikUpdaterSetup.exe"
UPDATER_PROGRAM = "TarvikUpdater.exe"


def load_tag_tool():
    """installer-tag, the script beside this module, as a module: its reader and its
    "what the setup program receives" are the ones the tag is stamped with."""
    path = os.path.join(HERE, "installer-tag")
    loader = importlib.machinery.SourceFileLoader("installer_tag_tool", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


tag_tool = load_tag_tool()


class NotAnInstaller(Exception):
    """A file that cannot be read as an installer image at all."""


def number(value):
    return "{:,}".format(value)


# ---- Settings ---------------------------------------------------------------------

def settings_problem(data):
    """Why bytes are no valid settings resource, or None; then (host, version, check),
    check being (CRC-32, record count), or None for format 1."""
    if len(data) < SETTINGS_HEADER.size:
        return "it is %d bytes, shorter than its 12-byte header" % len(data), None
    magic, fmt, host_length, version_length = SETTINGS_HEADER.unpack_from(data)
    if magic != SETTINGS_MAGIC:
        return "it does not start with \"tSET\" (%s)" % magic.hex(" "), None
    if fmt not in (SETTINGS_FORMAT, SETTINGS_FORMAT_WITHOUT_CHECK):
        return "format version %d, not %d or %d" % (fmt, SETTINGS_FORMAT,
                                                   SETTINGS_FORMAT_WITHOUT_CHECK), None
    texts = SETTINGS_HEADER.size
    check = None
    if fmt == SETTINGS_FORMAT:
        texts += SETTINGS_CHECK.size
        if len(data) >= texts:
            check = SETTINGS_CHECK.unpack_from(data, SETTINGS_HEADER.size)
    if not 1 <= host_length <= MAX_HOST_LENGTH:
        return "host length %d, not 1 to %d" % (host_length, MAX_HOST_LENGTH), None
    if not MIN_VERSION_LENGTH <= version_length <= MAX_VERSION_LENGTH:
        return "version length %d, not %d to %d" % (
            version_length, MIN_VERSION_LENGTH, MAX_VERSION_LENGTH), None
    expected = texts + host_length + version_length
    if len(data) != expected:
        return "it is %d bytes where its lengths make %d" % (len(data), expected), None
    host = data[texts:texts + host_length]
    version = data[texts + host_length:]
    bad = sorted({c for c in host if not (chr(c).isascii() and (chr(c).isalnum() or c in b"-."))})
    if bad:
        return "the host %r holds %s, not only letters, digits, '-' and '.'" % (
            host.decode("latin-1"), ", ".join("0x%02x" % c for c in bad)), None
    problem = payload_records.version_problem(version)
    if problem:
        return "the version %r is not a version: %s" % (version.decode("latin-1"), problem), None
    return None, (host.decode("ascii"), version.decode("ascii"), check)


def read_settings(rcdata):
    names = rcdata.get(SETTINGS_ID, {})
    facts = {"stored": False, "damaged": False, "problem": None, "host": DEFAULT_STATS_HOST,
             "version": DEFAULT_VERSION, "note": None, "payload_check": None}
    resource = names.get(LANGUAGE_NEUTRAL)
    if resource is None:
        if names:
            facts["note"] = ("RCDATA 1000 is there only in language %s; the installer looks "
                             "for it language-neutral, so the defaults apply" %
                             ", ".join("0x%04x" % language for language in sorted(names)))
        return facts
    facts["stored"] = True
    problem, values = settings_problem(resource.content())
    if problem:
        facts["damaged"] = True
        facts["problem"] = problem
    else:
        facts["host"], facts["version"], check = values
        if check is not None:
            facts["payload_check"] = {"crc32": check[0], "records": check[1]}
    return facts


def host_note(host):
    if host.lower() == DEFAULT_STATS_HOST:
        return "the default test host: its pings reach nobody"
    if host.lower().endswith(TEST_HOST_SUFFIXES):
        return "a reserved test name: its pings reach nobody"
    return None


# ---- Payload records ------------------------------------------------------------

def installer_path_problem(path):
    """The installer's own check of a record path (bytes): None, or why it stops the
    extraction with 161."""
    if not path or path[:1] in (b"\\", b"/"):
        return "the path is empty or absolute"
    if any(b < 0x20 or b > 0x7E for b in path):
        return "the path holds bytes that are not printable ASCII"
    if b":" in path:
        return "the path holds a drive or a stream name (\":\")"
    elements = path.replace(b"/", b"\\").split(b"\\")
    for element in elements:
        if element and element.strip(b". ") == b"" and element != b".":
            return "the path has an element \"%s\" made of dots and spaces" % element.decode()
        base = element.split(b".")[0].rstrip(b" ").decode().upper()
        if base in DEVICE_NAMES:
            return "the path element \"%s\" names a Windows device" % element.decode()
    if all(element in (b".", b"") for element in elements):
        return "the path names the work folder itself"
    return None


def check_record(head, size):
    """Record facts for a resource of size bytes that begins with head (at least its
    first RECORD_HEADER.size + MAX_RECORD_PATH bytes, or all of a shorter resource),
    or None for a resource without the magic. Record facts hold the path and sizes,
    and "error" with the code the extraction would stop with."""
    if head[:4] != RECORD_MAGIC:
        return None
    record = {"path": None, "size": None, "error": None, "problem": None, "warnings": []}
    if size < RECORD_HEADER.size:
        record["error"] = ERROR_INVALID_DATA
        record["problem"] = "the resource is %d bytes, shorter than a record's header" % size
        return record
    _, fmt, reserved, _, data_size, path_length = RECORD_HEADER.unpack_from(head)
    record["size"] = data_size
    if path_length == 0 or path_length > MAX_RECORD_PATH:
        record["error"] = ERROR_INVALID_DATA
        record["problem"] = "path length %d, not 1 to %d" % (path_length, MAX_RECORD_PATH)
        return record
    room = size - RECORD_HEADER.size
    if path_length > room or data_size > room - path_length:
        record["error"] = ERROR_INVALID_DATA
        record["problem"] = ("the path (%d bytes) and data (%s bytes) reach past the resource "
                             "(%s bytes)" % (path_length, number(data_size), number(size)))
        return record
    path = bytes(head[RECORD_HEADER.size:RECORD_HEADER.size + path_length])
    record["path"] = path.decode("latin-1")
    problem = installer_path_problem(path)
    if problem:
        record["error"] = ERROR_BAD_PATHNAME
        record["problem"] = problem
        return record
    packer_problem = payload_records.path_problem(path)
    if packer_problem:
        record["warnings"].append("the packer would refuse this path: " + packer_problem)
    if fmt != payload_records.FORMAT_VERSION or reserved != 0:
        record["warnings"].append("format version %d and reserved field %d, where the packer "
                                  "writes 1 and 0 (the installer does not read them)"
                                  % (fmt, reserved))
    extra = room - path_length - data_size
    if extra:
        record["warnings"].append("%s bytes after the data, which the installer ignores"
                                  % number(extra))
    return record


def is_program_path(path):
    """Whether a record's path (bytes) names one of the two programs the installer
    starts, in whatever folder: their first bytes are kept to check them."""
    name = path.replace(b"/", b"\\").rsplit(b"\\", 1)[-1].lower()
    return name in (SETUP_PROGRAM.lower().encode(), UPDATER_PROGRAM.lower().encode())


def enumeration_order(names):
    """RCDATA names in the order the installer's enumeration yields them: named
    resources first, then ids ascending."""
    return sorted(names, key=lambda name: (0, name.upper()) if isinstance(name, str)
                  else (1, name))


def read_compressed(name, language, resource, file_size):
    """The records of a compressed payload resource, each checked as a stored one, and
    what the form says of itself; a stream the installer would refuse is one damaged
    record. Decoded a piece at a time: nothing kept grows with the decoded size.
    Raises Refused for a payload that promises far more than any real one."""
    data = resource.view()
    form = {"form": "compressed", "compressed_bytes": len(data), "decoded_bytes": None,
            "dictionary": None, "ratio": None}
    try:
        parts, stop, facts = compressed_payload.walk(
            data, file_size, path_refused=lambda path: installer_path_problem(path) is not None,
            wants_content=is_program_path)
    except compressed_payload.Refused as refusal:
        raise Refused(str(refusal))
    except compressed_payload.StreamError as error:
        return [{"id": name, "language": language, "path": None, "size": None,
                 "resource_size": len(data), "error": ERROR_INVALID_DATA,
                 "problem": "the compressed payload is damaged: %s" % error,
                 "warnings": [], "program_head": None}], form
    records = []
    for index, part in enumerate(parts, 1):
        record = check_record(part["head"], part["size"])
        if record is None:  # walk() refuses a part without the magic
            continue
        record["id"] = "%s:%d" % (name, index)
        record["language"] = language
        record["resource_size"] = part["size"]
        record["program_head"] = part["content_head"]
        records.append(record)
    form.update(decoded_bytes=facts["decoded_size"], dictionary=facts["dictionary"],
                ratio=len(data) / facts["decoded_size"], records_crc32=facts["records_crc32"],
                record_count=facts["record_count"] if stop is None else len(parts))
    return records, form


def read_records(rcdata, file_size=0):
    """The records in the order the installer writes them, the RCDATA it passes over,
    and the payload's form. Each resource is read in place: its head for the record's
    fields, its bytes once for the checksum."""
    records, passed_over = [], []
    form = {"form": "stored"}
    compressed_seen = False
    crc = 0
    stored = 0
    for name in enumeration_order(rcdata):
        languages = rcdata[name]
        language = LANGUAGE_NEUTRAL if LANGUAGE_NEUTRAL in languages else min(languages)
        resource = languages[language]
        head = resource.head(RECORD_HEADER.size + MAX_RECORD_PATH)
        if head[:4] == compressed_payload.MAGIC:
            if compressed_seen:
                records.append({
                    "id": name, "language": language, "path": None, "size": None,
                    "resource_size": resource.size, "error": ERROR_INVALID_DATA,
                    "problem": "a second compressed payload, where the installer takes one "
                               "only", "warnings": [], "program_head": None})
                continue
            compressed_seen = True
            compressed, form = read_compressed(name, language, resource, file_size)
            records += compressed
            continue
        record = check_record(head, resource.size)
        if record is None:
            if name != SETTINGS_ID:
                passed_over.append(name)
            continue
        crc = zlib.crc32(resource.view(), crc)
        stored += 1
        record["id"] = name
        record["language"] = language
        record["resource_size"] = resource.size
        record["program_head"] = None
        if record["path"] is not None and not record["error"] and \
                is_program_path(record["path"].encode("latin-1")):
            start = RECORD_HEADER.size + len(record["path"])
            record["program_head"] = resource.head(
                start + payload_records.PROGRAM_HEAD_BYTES)[start:]
        if len(languages) > 1:
            record["warnings"].append(
                "the resource is there in %d languages; the installer writes only the one "
                "the system picks" % len(languages))
        records.append(record)
    if form["form"] == "stored":
        form["stored_bytes"] = sum(r["resource_size"] for r in records)
        form["records_crc32"] = crc
        form["record_count"] = len(records)
    elif stored:
        form["stored_records_beside"] = stored
    return records, passed_over, form


# ---- Release checks ---------------------------------------------------------------

def work_path(path):
    """The record's path as the file lands under the work folder."""
    path = path.replace("/", "\\")
    while path.startswith(".\\"):
        path = path[2:]
    return path


def release_checks(records, version):
    """What makes every run fail although each record is well-formed: a missing
    program, a path too long for a long %TEMP%."""
    paths = [work_path(r["path"]) for r in records if r["path"] is not None and not r["error"]]
    lowered = {path.lower(): path for path in paths}
    setup_wanted = "%s\\%s" % (version, SETUP_PROGRAM)
    checks = {"setup_program": lowered.get(setup_wanted.lower()),
              "updater_program": lowered.get(UPDATER_PROGRAM.lower()),
              "setup_wanted": setup_wanted,
              "longest_path": max((len(path) for path in paths), default=0),
              "path_limit": payload_records.MAX_RELEASE_PATH_BYTES,
              "problems": []}
    if checks["setup_program"] is None:
        elsewhere = [p for p in paths if p.lower().rsplit("\\", 1)[-1] == SETUP_PROGRAM.lower()]
        hint = ("; the payload has it at %s, but the installer starts it from the folder "
                "named by its version" % ", ".join('"%s"' % p for p in elsewhere)
                if elsewhere else "")
        checks["problems"].append(
            'the setup program "%s" is missing%s: every run fails once the payload is '
            "unpacked" % (setup_wanted, hint))
    if checks["updater_program"] is None:
        elsewhere = [p for p in paths
                     if p.lower().rsplit("\\", 1)[-1] == UPDATER_PROGRAM.lower()]
        hint = ("; the payload has it at %s, but the installer starts it from the work "
                "folder itself" % ", ".join('"%s"' % p for p in elsewhere) if elsewhere else "")
        checks["problems"].append(
            'the updater program "%s" is missing%s: every run that gets past the setup '
            "program fails" % (UPDATER_PROGRAM, hint))
    # A program Windows cannot start fails the run when the installer starts it
    # (CreateProcess: 193, not a valid Win32 application), after the unpacking.
    by_path = {work_path(r["path"]).lower(): r for r in records
               if r["path"] is not None and not r["error"]}
    for key, wanted, consequence in (
            ("setup_program", "setup program", "every run fails with 193 when the installer "
                                               "starts it"),
            ("updater_program", "updater program", "every run that gets past the setup "
                                                   "program fails with 193 when the installer "
                                                   "starts it")):
        checks[key + "_problem"] = None
        if checks[key] is None:
            continue
        record = by_path[checks[key].lower()]
        head = record.get("program_head")
        if head is None:
            continue
        problem = payload_records.windows_program_problem(head)
        if problem:
            checks[key + "_problem"] = problem
            checks["problems"].append('the %s "%s" is no program Windows can start: %s: %s'
                                      % (wanted, checks[key], problem, consequence))
    for path in paths:
        if len(path) > checks["path_limit"]:
            checks["problems"].append(
                '"%s" is %d bytes long, over the %d that fit under the longest usual %%TEMP%% '
                "(Windows XP with a long user name): the runs of those users fail"
                % (path, len(path), checks["path_limit"]))
    # A name cannot be a file and a folder at once: whichever record comes second
    # cannot be written, and the extraction stops there.
    for path in paths:
        parts = path.lower().split("\\")
        for depth in range(1, len(parts)):
            folder = "\\".join(parts[:depth])
            if folder in lowered:
                checks["problems"].append(
                    '"%s" is a file, and "%s" needs a folder of that name: the extraction '
                    "stops at whichever of the two comes second" % (lowered[folder], path))
                break
    seen = {}
    for path in paths:
        key = path.lower()
        if key in seen:
            checks.setdefault("warnings", []).append(
                '"%s" and "%s" are one file to Windows: the later record overwrites the '
                "earlier" % (seen[key], path))
        seen[key] = path
    checks.setdefault("warnings", [])
    return checks


# ---- Signature and tag --------------------------------------------------------------

def read_signature(data):
    """The signature's facts (authenticode.examine), with the fields installer-info
    has always shown: "signed" is true only for a signature that holds (present, its
    digest matches the file, the signer's signature verifies)."""
    try:
        facts = authenticode.examine(data)
    except ValueError as error:
        facts = authenticode.empty_facts()
        facts["problem"] = str(error)
    table = facts["table"] or {}
    facts["signed"] = facts["valid"]
    facts["table_offset"] = table.get("offset", 0)
    facts["table_size"] = table.get("size", 0)
    facts["ends_file"] = table.get("ends_file")
    if facts["padding_check"] is not None:
        facts["padding_check"]["meaning"] = (
            "valid on a machine with Windows' strict signature check "
            "(EnableCertPaddingCheck)" if facts["padding_check"]["passes"] else
            "INVALID on a machine with Windows' strict signature check "
            "(EnableCertPaddingCheck): %s bytes follow the signature inside the certificate "
            "table" % number(facts["padding_check"]["bytes_after_signature"]))
    return facts


def signature_problem(signature):
    """Why the signature is a problem for shipping the file, or None."""
    if not signature["present"] or signature["problem"] is None:
        return None
    return ("the signature is damaged: %s. Windows shows such a file as tampered with (its "
            "signature is invalid, the publisher unknown): do not ship it; sign the unsigned "
            "image again, then stamp the tag" % signature["problem"])


def read_tag(data, version, encoding):
    """The tag as the installer reads it, what the setup program receives, and the
    brand the pings carry."""
    facts = {"found": False, "stamped": False, "stored": None, "received": None,
             "extra": False, "length": None, "limit": None, "pinged_brand": None,
             "problem": None}
    stored = tag_tool.read_tag(data)
    if stored is None:
        size = tag_tool.signature_size_past_tags(data)
        if size is not None:
            facts["problem"] = tag_tool.oversize_message(size)
        return facts
    text = stored.decode(encoding, errors="backslashreplace")
    received = tag_tool.received_tag(text).split("\0", 1)[0]
    limit, tightest = tag_tool.tag_limit(version)
    facts.update(found=True, stamped=True, stored=text, received=received,
                 extra=bool(received), length=tag_tool.utf16_length(received), limit=limit,
                 pinged_brand=tag_tool.pinged_brand(received))
    if facts["length"] > limit:
        facts["problem"] = ("the setup program would receive %d characters of tag, more than "
                            "the %d that %s leaves room for: runs fail with 13"
                            % (facts["length"], limit, tightest))
    return facts


# ---- The version information resource -------------------------------------------------

VERSION_STRINGS = {"CompanyName": "company", "ProductName": "product_name",
                   "FileDescription": "file_description", "FileVersion": "file_version_text",
                   "ProductVersion": "product_version_text", "LegalCopyright": "copyright"}
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
# A version resource's length field is 16 bits: nothing in it can be longer.
MAX_VERSION_BLOCKS = 512


def version_blocks(data, offset, end, depth, out, path):
    """Walks the VS_VERSIONINFO blocks between offset and end: (path of keys, value
    bytes, is text) for each, into out."""
    while offset + 6 <= end and len(out) < MAX_VERSION_BLOCKS:
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        if length < 6 or offset + length > end:
            return
        block_end = offset + length
        key_end = offset + 6
        while key_end + 2 <= block_end and data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le", "replace")
        value_start = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        value = data[value_start:min(block_end, value_start + value_bytes)]
        out.append((path + (key,), value, kind == 1))
        if depth < 3:
            children = (value_start + value_bytes + 3) & ~3
            version_blocks(data, children, block_end, depth + 1, out, path + (key,))
        offset = (block_end + 3) & ~3


def read_version_info(tree):
    """The version information resource's fields: the fixed file and product version,
    and the strings of its first string table (company, product name, ...)."""
    facts = {"present": False, "file_version": None, "product_version": None,
             "company": None, "product_name": None, "file_description": None,
             "file_version_text": None, "product_version_text": None, "copyright": None}
    names = tree.types.get(pe_resources.RT_VERSION, {})
    if not names:
        return facts
    languages = names.get(1) or names[sorted(names, key=str)[0]]
    resource = languages.get(LANGUAGE_NEUTRAL) or languages[min(languages)]
    data = resource.head(0xFFFF)
    facts["present"] = True
    blocks = []
    version_blocks(data, 0, len(data), 0, blocks, ())
    for path, value, text in blocks:
        if len(path) == 1 and len(value) >= 52:
            fields = struct.unpack_from("<13I", value)
            if fields[0] == FIXED_FILE_INFO_SIGNATURE:
                facts["file_version"] = "%d.%d.%d.%d" % (fields[2] >> 16, fields[2] & 0xFFFF,
                                                         fields[3] >> 16, fields[3] & 0xFFFF)
                facts["product_version"] = "%d.%d.%d.%d" % (
                    fields[4] >> 16, fields[4] & 0xFFFF, fields[5] >> 16, fields[5] & 0xFFFF)
        if len(path) == 4 and path[1] == "StringFileInfo" and text and \
                path[3] in VERSION_STRINGS:
            key = VERSION_STRINGS[path[3]]
            if facts[key] is None:
                facts[key] = value.decode("utf-16-le", "replace").split("\0", 1)[0]
    return facts


# ---- The whole image ----------------------------------------------------------------

class Refused(NotAnInstaller):
    """A file this module will not read through: it would cost far more than its size
    (resource entries that share their data, a payload that promises gigabytes); the
    message says what and why. A kind of NotAnInstaller, so that a caller that knows
    only that one still ends with the message."""


def inspect(path, encoding="ascii"):
    """The facts of the installer at path; raises NotAnInstaller, Refused or OSError."""
    with open(path, "rb") as source:
        data = source.read()
    digest = hashlib.sha256(data).hexdigest()
    try:
        image = pe_resources.PeImage(data)
        tree = pe_resources.read_resources(image)
    except pe_resources.ImageTooCostly as error:
        raise Refused(str(error))
    except pe_resources.ImageError as error:
        raise NotAnInstaller(str(error))
    rcdata = tree.types.get(pe_resources.RT_RCDATA, {})
    settings = read_settings(rcdata)
    records, passed_over, form = read_records(rcdata, len(data))
    # Extraction stops at the first record it cannot write.
    broken = next((r for r in records if r["error"]), None)
    release = release_checks(records, settings["version"])
    tag = read_tag(data, settings["version"], encoding)
    signature = read_signature(data)
    problems = []
    if settings["damaged"]:
        problems.append("the settings resource is damaged (%s): every run fails with 13 "
                        "before anything is unpacked" % settings["problem"])
    if not records:
        problems.append("the image carries no payload records: there is nothing to unpack "
                        "and no program to start")
    if broken is not None:
        problems.append("record %s%s: %s: the extraction stops there with %d" % (
            broken["id"], ' ("%s")' % broken["path"] if broken["path"] else "",
            broken["problem"], broken["error"]))
    check = settings["payload_check"]
    sums_match = None
    if check is not None and form.get("stored_records_beside"):
        sums_match = False
        problems.append(
            "the image carries %d stored record%s beside its compressed payload, which the "
            "settings' checksum does not name: every run fails with 13 before any program "
            "starts" % (form["stored_records_beside"],
                        "" if form["stored_records_beside"] == 1 else "s"))
    elif check is not None and form.get("records_crc32") is not None:
        sums_match = (form["records_crc32"] == check["crc32"] and
                      form["record_count"] == check["records"])
        if not sums_match:
            problems.append(
                "the payload is damaged: its %d record%s sum to CRC-32 %08x where the "
                "settings name %d with %08x; every run fails with 13 before any program "
                "starts" % (form["record_count"], "" if form["record_count"] == 1 else "s",
                            form["records_crc32"], check["records"], check["crc32"]))
    problems += release["problems"]
    shipping = []
    damaged_signature = signature_problem(signature)
    if damaged_signature:
        shipping.append(damaged_signature)
    warnings = []
    if settings["note"]:
        warnings.append(settings["note"])
    for record in records:
        for warning in record["warnings"]:
            warnings.append("record %s (\"%s\"): %s" % (record["id"], record["path"], warning))
    warnings += release["warnings"]
    if tag["problem"]:
        warnings.append(tag["problem"])
    if signature["signed"] and not signature["padding_check"]["passes"]:
        warnings.append(
            "on machines with Windows' strict signature check turned on "
            "(EnableCertPaddingCheck), this file's signature counts as INVALID: %s bytes "
            "follow the signature inside the certificate table%s. Hand such machines a file "
            "without a tag" % (number(signature["padding_check"]["bytes_after_signature"]),
                               " (the tag)" if tag["found"] else ""))
    if signature["present"] and signature["problem"] is None and not signature["valid"]:
        warnings.append("the signature is not fully checked here: %s"
                        % (signature["verification_note"] or "its kind is not checked"))
    return {
        "file": os.path.abspath(path),
        "bytes": len(data),
        "sha256": digest,
        "settings": settings,
        "host_note": host_note(settings["host"]),
        "version_info": read_version_info(tree),
        "records": [{key: r[key] for key in ("id", "language", "path", "size", "resource_size",
                                             "error", "problem", "warnings")}
                    for r in records],
        "passed_over": passed_over,
        "payload_form": form,
        "totals": {"records": len(records),
                   "content_bytes": sum(r["size"] or 0 for r in records if not r["error"]),
                   "resource_bytes": sum(r["resource_size"] for r in records)},
        "well_formed": bool(records) and broken is None and sums_match is not False,
        "payload_checked": sums_match,
        "release": {key: release[key] for key in ("setup_program", "updater_program",
                                                  "setup_wanted", "longest_path",
                                                  "path_limit", "setup_program_problem",
                                                  "updater_program_problem")},
        "signature": signature,
        "tag": tag,
        "problems": problems,
        "warnings": warnings,
        "fails_every_run": bool(problems),
        "shipping_problems": shipping,
    }


def shown(text):
    return tag_tool.printable(text)


def render(facts, list_records=True):
    lines = []
    add = lines.append
    add("%s: %s bytes" % (facts["file"], number(facts["bytes"])))

    settings = facts["settings"]
    note = " (%s)" % facts["host_note"] if facts["host_note"] else ""
    if settings["damaged"]:
        add("Settings:        DAMAGED: %s; the installer fails every run with 13 and pings "
            "%s with version %s" % (settings["problem"], settings["host"], settings["version"]))
    else:
        add("Settings:        %s" % ("stored in the image" if settings["stored"] else
                                     "none stored: the installer's defaults apply"))
        add("  statistics host %s%s" % (settings["host"], note))
        add("  version         %s" % settings["version"])
    info = facts["version_info"]
    if info["present"]:
        add("Version info:    file %s, product %s%s%s" % (
            info["file_version"] or "?", info["product_version"] or "?",
            ', "%s"' % shown(info["product_name"]) if info["product_name"] else "",
            ", company %s" % shown(info["company"]) if info["company"] else ", no company"))
    else:
        add("Version info:    none (Windows shows no version or company in the file's "
            "properties)")

    totals = facts["totals"]
    add("Payload:         %d record%s, %s content bytes (%s bytes of records)" % (
        totals["records"], "" if totals["records"] == 1 else "s",
        number(totals["content_bytes"]), number(totals["resource_bytes"])))
    form = facts["payload_form"]
    if form["form"] == "compressed":
        if form["ratio"] is None:
            add("  compressed: one LZMA2 stream of %s bytes, DAMAGED" % number(
                form["compressed_bytes"]))
        else:
            add("  compressed: one LZMA2 stream of %s bytes for %s bytes of records (%.1f %%), "
                "dictionary %s bytes" % (number(form["compressed_bytes"]),
                                          number(form["decoded_bytes"]), 100 * form["ratio"],
                                          number(form["dictionary"])))
    else:
        add("  stored: each file as its own resource")
    if facts["payload_checked"] is True:
        add("  checksum: the records sum to the CRC-32 in the settings (%08x); the "
            "installer checks it as it unpacks" % facts["settings"]["payload_check"]["crc32"])
    elif facts["payload_checked"] is False:
        add("  checksum: MISMATCH: the records do not sum to the settings' CRC-32; every run "
            "fails with 13")
    elif facts["settings"]["payload_check"] is None and facts["records"]:
        add("  checksum: none (packed before installers carried one): a damaged stored "
            "payload is not noticed")
    if list_records:
        width = max([len(r["path"] or "") for r in facts["records"]] + [20])
        for record in facts["records"]:
            size = number(record["size"]) if record["size"] is not None else "?"
            line = "  %7s  %-*s %12s" % (record["id"], width, record["path"] or "?", size)
            if record["error"]:
                line += "  DAMAGED (%d): %s" % (record["error"], record["problem"])
            add(line)
    if facts["passed_over"]:
        add("  passed over (no record magic): RCDATA %s" %
            ", ".join(str(name) for name in facts["passed_over"]))
    if facts["well_formed"]:
        add("  well-formed: every record passes the installer's checks (magic, sizes "
            "within the resource, path rules)")
    elif facts["records"] and facts["payload_checked"] is False:
        add("  NOT well-formed: the payload does not match its checksum")
    elif facts["records"]:
        add("  NOT well-formed: the extraction stops at the first damaged record")

    release = facts["release"]
    add("Release checks:")
    add("  setup program   %s: %s" % (release["setup_wanted"],
                                      "present" if release["setup_program"] else "MISSING"))
    add("  updater program %s: %s" % (UPDATER_PROGRAM,
                                      "present" if release["updater_program"] else "MISSING"))
    add("  longest path    %d bytes (at most %d fit under the longest usual %%TEMP%%)%s" % (
        release["longest_path"], release["path_limit"],
        "" if release["longest_path"] <= release["path_limit"] else ": TOO LONG"))

    signature = facts["signature"]
    table = signature["table"]
    if not signature["present"]:
        add("Signature:       not signed (no certificate table); sign with osslsigncode, "
            "then stamp a tag")
    else:
        if signature["signed"]:
            add("Signature:       signed (certificate table of %s bytes%s)" % (
                number(signature["table_size"]),
                "" if signature["ends_file"] else ", not at the end of the file"))
        elif signature["problem"]:
            add("Signature:       DAMAGED: %s" % signature["problem"])
        else:
            add("Signature:       present, NOT CHECKED: %s" % signature["verification_note"])
        if signature["digest_algorithm"]:
            matches = signature["digest_matches"]
            add("  digest          %s of the file %s the signed one%s" % (
                signature["digest_algorithm"].upper(),
                "matches" if matches else "DOES NOT MATCH",
                "" if matches else " (%s signed, %s now)" % (
                    signature["signed_digest"], signature["file_digest"])))
        if signature["message_digest_matches"] is not None or \
                signature["signature_verifies"] is not None:
            verifies = signature["signature_verifies"]
            add("  signature       %s%s" % (
                {True: "the signer's signature over the signed attributes verifies with "
                       "its certificate's public key",
                 False: "DOES NOT VERIFY", None: "not checked"}[verifies],
                "" if signature["message_digest_matches"] is not False else
                "; the signed attributes' message digest DOES NOT MATCH the signed content"))
        if signature["signer"]:
            add("  signer          %s%s" % (shown(signature["signer"]),
                                            " (%s)" % signature["signer_key"]
                                            if signature["signer_key"] else ""))
        if table:
            shape = "offset %s, %s bytes, %s" % (
                number(table["offset"]), number(table["size"]),
                "ends the file" if table["ends_file"] else
                "reaches PAST THE END of the file" if not table["within_file"] else
                "NOT at the end of the file")
            if table["signature_bytes"] is not None:
                shape += "; signature %s bytes, then %s bytes%s" % (
                    number(table["signature_bytes"]), number(table["bytes_after_signature"]),
                    " (the tag)" if facts["tag"]["found"] else
                    " of zero padding" if not table["nonzero_after_signature"] else "")
            if table["entries_after_first"]:
                shape += "; %d more certificate entries" % table["entries_after_first"]
            add("  table           %s" % shape)
        padding = signature["padding_check"]
        if padding is not None and signature["signed"]:
            add("  strict check    %s" % (
                "passes: nothing but padding follows the signature (valid also where "
                "Windows' EnableCertPaddingCheck is on)" if padding["passes"] else
                "FAILS: where Windows' certificate padding check (EnableCertPaddingCheck) is "
                "on, the signature counts as invalid, because %s bytes follow it inside the "
                "certificate table%s" % (number(padding["bytes_after_signature"]),
                                        " (the tag)" if facts["tag"]["found"] else "")))
        add("  chain           not checked: whether the signer's certificate leads to a "
            "root Windows trusts (osslsigncode verify checks it)")
    tag = facts["tag"]
    if tag["found"]:
        add("Tag:             stored where the installer reads it: %s" % shown(tag["stored"]))
        if tag["extra"]:
            add("  setup program receives: -extra %s" % shown(tag["received"]))
        else:
            add('  setup program receives: no "-extra" (the tag is empty)')
        add("  %d of at most %d characters" % (tag["length"], tag["limit"]))
        add("  pings carry     %s" % ("brand=%s" % shown(tag["pinged_brand"])
                                      if tag["pinged_brand"] is not None else
                                      'an empty brand (no "brand=" in the tag)'))
    elif signature["present"]:
        add("Tag:             none where the installer reads it (the setup program gets no "
            '"-extra" unless a run is given -tag=)')
    else:
        add("Tag:             none (an unsigned image carries none)")

    for warning in facts["warnings"]:
        add("Warning:         %s" % warning)
    if facts["problems"]:
        add("Verdict:         every run of this installer fails:")
        for problem in facts["problems"]:
            add("  - %s" % problem)
    if facts["shipping_problems"]:
        add("%s DO NOT SHIP this file:" % ("Also:           " if facts["problems"]
                                            else "Verdict:        "))
        for problem in facts["shipping_problems"]:
            add("  - %s" % problem)
    if not facts["problems"] and not facts["shipping_problems"]:
        add("Verdict:         nothing in the image stops a run")
    return lines
