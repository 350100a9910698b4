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

import importlib.machinery
import os
import struct
import sys
import types
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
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


def check_record(data):
    """(record facts, None) for a record, or (None, None) for a resource without the
    magic. Record facts hold the path and sizes, and "error" with the code the
    extraction would stop with."""
    if data[:4] != RECORD_MAGIC:
        return None
    record = {"path": None, "size": None, "error": None, "problem": None, "warnings": []}
    if len(data) < RECORD_HEADER.size:
        record["error"] = ERROR_INVALID_DATA
        record["problem"] = "the resource is %d bytes, shorter than a record's header" % len(data)
        return record
    _, fmt, reserved, _, data_size, path_length = RECORD_HEADER.unpack_from(data)
    record["size"] = data_size
    if path_length == 0 or path_length > MAX_RECORD_PATH:
        record["error"] = ERROR_INVALID_DATA
        record["problem"] = "path length %d, not 1 to %d" % (path_length, MAX_RECORD_PATH)
        return record
    room = len(data) - RECORD_HEADER.size
    if path_length > room or data_size > room - path_length:
        record["error"] = ERROR_INVALID_DATA
        record["problem"] = ("the path (%d bytes) and data (%s bytes) reach past the resource "
                             "(%s bytes)" % (path_length, number(data_size), number(len(data))))
        return record
    path = data[RECORD_HEADER.size:RECORD_HEADER.size + path_length]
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


def enumeration_order(names):
    """RCDATA names in the order the installer's enumeration yields them: named
    resources first, then ids ascending."""
    return sorted(names, key=lambda name: (0, name.upper()) if isinstance(name, str)
                  else (1, name))


def read_compressed(name, language, data):
    """The records of a compressed payload resource, each checked as a stored one, and
    what the form says of itself; a stream the installer would refuse is one damaged
    record."""
    try:
        parts, facts = compressed_payload.decode(data)
    except compressed_payload.StreamError as error:
        return [{"id": name, "language": language, "path": None, "size": None,
                 "resource_size": len(data), "error": ERROR_INVALID_DATA,
                 "problem": "the compressed payload is damaged: %s" % error,
                 "warnings": []}], {"form": "compressed", "compressed_bytes": len(data),
                                    "decoded_bytes": None, "ratio": None}
    records = []
    crc = 0
    for part in parts:
        crc = zlib.crc32(part, crc)
    for index, part in enumerate(parts, 1):
        record = check_record(part)
        if record is None:  # decode() refuses a part without the magic
            continue
        record["id"] = "%s:%d" % (name, index)
        record["language"] = language
        record["resource_size"] = len(part)
        records.append(record)
    return records, {"form": "compressed", "compressed_bytes": len(data),
                     "decoded_bytes": facts["decoded_size"],
                     "dictionary": facts["dictionary"],
                     "ratio": len(data) / facts["decoded_size"],
                     "records_crc32": crc, "record_count": len(parts)}


def read_records(rcdata):
    """The records in the order the installer writes them, the RCDATA it passes over,
    and the payload's form."""
    records, passed_over = [], []
    form = {"form": "stored"}
    crc = 0
    for name in enumeration_order(rcdata):
        languages = rcdata[name]
        language = LANGUAGE_NEUTRAL if LANGUAGE_NEUTRAL in languages else min(languages)
        data = languages[language].content()
        if data[:4] == compressed_payload.MAGIC:
            compressed, form = read_compressed(name, language, data)
            records += compressed
            continue
        record = check_record(data)
        if record is None:
            if name != SETTINGS_ID:
                passed_over.append(name)
            continue
        crc = zlib.crc32(data, crc)
        record["id"] = name
        record["language"] = language
        record["resource_size"] = len(data)
        if len(languages) > 1:
            record["warnings"].append(
                "the resource is there in %d languages; the installer writes only the one "
                "the system picks" % len(languages))
        records.append(record)
    if form["form"] == "stored":
        form["stored_bytes"] = sum(r["resource_size"] for r in records)
        form["records_crc32"] = crc
        form["record_count"] = len(records)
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

def read_signature(image):
    offset, size = image.directory(pe_resources.DIRECTORY_CERTIFICATE)
    facts = {"signed": bool(offset or size), "table_offset": offset, "table_size": size,
             "ends_file": offset + size == len(image.data) if offset else None}
    return facts


def read_tag(data, version, encoding):
    """The tag as the installer reads it, and what the setup program receives."""
    facts = {"found": False, "stored": None, "received": None, "extra": False,
             "length": None, "limit": None, "problem": None}
    stored = tag_tool.read_tag(data)
    if stored is None:
        size = tag_tool.signature_size_past_tags(data)
        if size is not None:
            facts["problem"] = tag_tool.oversize_message(size)
        return facts
    text = stored.decode(encoding, errors="backslashreplace")
    received = tag_tool.received_tag(text).split("\0", 1)[0]
    limit, tightest = tag_tool.tag_limit(version)
    facts.update(found=True, stored=text, received=received, extra=bool(received),
                 length=tag_tool.utf16_length(received), limit=limit)
    if facts["length"] > limit:
        facts["problem"] = ("the setup program would receive %d characters of tag, more than "
                            "the %d that %s leaves room for: runs fail with 13"
                            % (facts["length"], limit, tightest))
    return facts


# ---- The whole image ----------------------------------------------------------------

def inspect(path, encoding="ascii"):
    """The facts of the installer at path; raises NotAnInstaller or OSError."""
    with open(path, "rb") as source:
        data = source.read()
    try:
        image = pe_resources.PeImage(data)
        tree = pe_resources.read_resources(image)
    except pe_resources.ImageError as error:
        raise NotAnInstaller(str(error))
    rcdata = tree.types.get(pe_resources.RT_RCDATA, {})
    settings = read_settings(rcdata)
    records, passed_over, form = read_records(rcdata)
    # Extraction stops at the first record it cannot write.
    broken = next((r for r in records if r["error"]), None)
    release = release_checks(records, settings["version"])
    tag = read_tag(data, settings["version"], encoding)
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
    if check is not None and form.get("records_crc32") is not None:
        sums_match = (form["records_crc32"] == check["crc32"] and
                      form["record_count"] == check["records"])
        if not sums_match:
            problems.append(
                "the payload is damaged: its %d record%s sum to CRC-32 %08x where the "
                "settings name %d with %08x; every run fails with 13 before any program "
                "starts" % (form["record_count"], "" if form["record_count"] == 1 else "s",
                            form["records_crc32"], check["records"], check["crc32"]))
    problems += release["problems"]
    warnings = []
    if settings["note"]:
        warnings.append(settings["note"])
    for record in records:
        for warning in record["warnings"]:
            warnings.append("record %s (\"%s\"): %s" % (record["id"], record["path"], warning))
    warnings += release["warnings"]
    if tag["problem"]:
        warnings.append(tag["problem"])
    return {
        "file": os.path.abspath(path),
        "bytes": len(data),
        "settings": settings,
        "host_note": host_note(settings["host"]),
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
                                                  "path_limit")},
        "signature": read_signature(image),
        "tag": tag,
        "problems": problems,
        "warnings": warnings,
        "fails_every_run": bool(problems),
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
    if signature["signed"]:
        add("Signature:       signed (certificate table of %s bytes%s)" % (
            number(signature["table_size"]),
            "" if signature["ends_file"] else ", not at the end of the file"))
    else:
        add("Signature:       not signed (no certificate table); sign with osslsigncode, "
            "then stamp a tag")
    tag = facts["tag"]
    if tag["found"]:
        add("Tag:             stored where the installer reads it: %s" % shown(tag["stored"]))
        if tag["extra"]:
            add("  setup program receives: -extra %s" % shown(tag["received"]))
        else:
            add('  setup program receives: no "-extra" (the tag is empty)')
        add("  %d of at most %d characters" % (tag["length"], tag["limit"]))
    elif signature["signed"]:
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
    else:
        add("Verdict:         nothing in the image stops a run")
    return lines
