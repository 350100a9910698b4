#!/usr/bin/env python3
"""Packs a payload into the installer stub: an installer image without compiling.

    pack_installer.py --stub STUB.exe (--payload DIR | --manifest FILE) --out FILE.exe
                      [--stats-host HOST] [--company NAME] [--release] [--version VERSION]

The stub is the installer compiled without a payload. The packed image is the stub
with these resources added to its own (icon, string tables, manifest and any other,
which stay as they are):
  - the payload records (tools/payload_records.py), RCDATA 1001 upward, language
    neutral, exactly the bytes the compiled images carry;
  - the settings, RCDATA 1000, language neutral, read by the installer:
        offset  size  field
        0       4     "tSET"
        4       4     format version, 2
        8       2     host length h (1..253)
        10      2     version length v (7..23)
        12      4     CRC-32 of the records, end to end in id order (zlib.crc32):
                      the stored resources' bytes, which are also the bytes a
                      compressed payload decodes to
        16      4     record count
        20      h     statistics host, ASCII
        20 + h  v     product version, ASCII ("2.4.1739.5352")
    little-endian, no alignment, no terminating zeros; exactly 20 + h + v bytes.
    The installer sums the records as it writes them and refuses a payload that does
    not match (exit code 13), so a damaged download never runs. Format 1 (12 + h + v
    bytes, without the CRC-32 and count) is what installers packed before the check
    carry; they still run, unchecked;
  - the version information (VERSION 1, language 0x0409), so that a file's properties
    and signing tools show the product, its version and, with --company, the company.

The version is the name of the payload's version folder (tools/payload_records.py
says which folder that is); --version names it for a test payload that has no setup
program. The statistics host is checked before anything is read or written.

The output is checked before anything is read (tools/output_file.py): it must not be
the stub, the manifest or a file it names, nor lie inside the payload folder, nor be a
folder, a device, a FIFO or a file in a folder that does not exist. The image is
written to a temporary file in the output's folder and renamed into place, so two packs
at once never mix and a failed or interrupted pack leaves nothing behind and an earlier
output as it was; an output that already holds exactly the packed bytes is left alone,
so that what the build makes from it is not made again.

The same payload content gives the same image, byte for byte, whatever the files'
times: the records' time stamp, which the installer ignores, is $SOURCE_DATE_EPOCH
(seconds since 1970) when set, else 1970-01-01 (tools/payload_records.py).

--release adds the checks of an installer that ships (tools/make-installer): both
programs present and every path short enough for a long %TEMP%. The build's test
images leave the programs out on purpose and are packed without it.

Exit status: 0 when packed, 1 when refused, 2 for usage errors, 130 when interrupted
(Ctrl-C).
"""

import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import output_file  # noqa: E402
import payload_records  # noqa: E402
import pe_resources  # noqa: E402
from payload_records import PayloadError, show  # noqa: E402

DEFAULT_STATS_HOST = "stats.quenza.test"
MAX_HOST_LENGTH = 253
MAX_LABEL_LENGTH = 63

SETTINGS_ID = 1000
SETTINGS_MAGIC = b"tSET"
SETTINGS_FORMAT = 2
SETTINGS_HEADER = struct.Struct("<4sIHHII")
LANGUAGE_NEUTRAL = 0

VERSION_INFO_ID = 1
VERSION_LANGUAGE = 0x0409  # English (United States)
VERSION_CODEPAGE = 1200  # UTF-16
PRODUCT_NAME = "Tarvik Updater"
FILE_DESCRIPTION = "Tarvik Updater installer"
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
FIXED_FILE_INFO_VERSION = 0x00010000
FILE_FLAGS_MASK = 0x3F
FILE_OS_NT_WINDOWS32 = 0x00040004
FILE_TYPE_APP = 1
MAX_COMPANY_LENGTH = 256
# The stub is not large-address-aware, so 32-bit Windows gives the installer 2 GiB of
# address space, and the loader maps the whole image into it before the first
# instruction runs: an image this large never starts, on any Windows.
MAX_IMAGE_BYTES = 0x80000000
# What a resource costs besides its data, at most: its directory entries and data entry
# and the padding to its 8-byte boundary.
RESOURCE_OVERHEAD = 64

HOST_IS = ('a host name is letters, digits, hyphens and dots, such as "stats.example.com": '
           'at most %d characters, no empty part between dots, without a scheme '
           '("https://"), a port (":80"), a path ("/") or spaces' % MAX_HOST_LENGTH)
RESERVED_SUFFIXES = (".test", ".example", ".invalid", ".localhost")

PROG = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "pack_installer.py"


class Refusal(Exception):
    """A setting, stub or payload the packer will not use; the message says why."""


def host_problem(host):
    """Why host is not a host name the installer can ping, or None."""
    if not host:
        return "it is empty"
    if "://" in host:
        return 'it holds a scheme ("%s://")' % host.split("://", 1)[0]
    for character, what in ((" ", "a space"), ("/", 'a path ("/")'), (":", 'a port (":")')):
        if character in host:
            return "it holds %s" % what
    bad = sorted({c for c in host if not (c.isascii() and (c.isalnum() or c in "-."))})
    if bad:
        return "it holds %s" % ", ".join(
            repr(c) if c.isprintable() else "U+%04X" % ord(c) for c in bad)
    if len(host) > MAX_HOST_LENGTH:
        return "it is %d characters long" % len(host)
    labels = host.split(".")
    if any(not label for label in labels):
        return "it has an empty part between dots"
    for label in labels:
        if len(label) > MAX_LABEL_LENGTH:
            return "its part \"%s...\" is %d characters long; a part holds at most %d" % (
                label[:12], len(label), MAX_LABEL_LENGTH)
        if label.startswith("-") or label.endswith("-"):
            return ('its part "%s" %s with a hyphen; a part of a host name neither starts '
                    'nor ends with one' % (label, "starts" if label.startswith("-")
                                           else "ends"))
    return None


def check_host(host):
    problem = host_problem(host)
    if problem:
        raise Refusal('--stats-host "%s" is not a host name: %s; %s'
                      % (host, problem, HOST_IS))


def check_company(company):
    if company is None:
        return
    if not company.strip():
        raise Refusal("--company is empty")
    if len(company) > MAX_COMPANY_LENGTH:
        raise Refusal("--company is %d characters long; at most %d"
                      % (len(company), MAX_COMPANY_LENGTH))
    if any(not c.isprintable() for c in company):
        raise Refusal("--company holds a control character")


def host_note(host):
    if host == DEFAULT_STATS_HOST:
        return " (the default test host: its pings reach nobody; give --stats-host for a release)"
    if host.lower().endswith(RESERVED_SUFFIXES):
        return " (a reserved test name: its pings reach nobody)"
    return ""


def settings_resource(host, version, records_crc, record_count):
    host_bytes = host.encode("ascii")
    version_bytes = version.encode("ascii")
    return SETTINGS_HEADER.pack(SETTINGS_MAGIC, SETTINGS_FORMAT, len(host_bytes),
                                len(version_bytes), records_crc,
                                record_count) + host_bytes + version_bytes


class _Summing:
    """A file-like object that keeps the CRC-32 of what is written to it, and nothing
    else."""

    def __init__(self):
        self.crc = 0

    def write(self, data):
        self.crc = zlib.crc32(data, self.crc)


def records_crc(records):
    """The CRC-32 of the records' bytes, end to end, read from their files."""
    summing = _Summing()
    for archive_path, source, st in records:
        payload_records.write_record(summing, archive_path, source, st)
    return summing.crc


def version_numbers(version):
    """The version's two 32-bit halves, as VS_FIXEDFILEINFO holds them."""
    a, b, c, d = (int(part) for part in version.split("."))
    return (a << 16) | b, (c << 16) | d


def version_block(key, value=b"", children=(), text=False):
    """One block of the version information: length, value length, type, key, then the
    value and the children, each starting at a 4-byte boundary. A text value's length is
    counted in characters, its terminating zero included; a binary one's in bytes."""
    raw_key = (key + "\0").encode("utf-16-le")
    body = bytearray(6 + len(raw_key))
    body[6:] = raw_key
    body += bytes(-len(body) % 4)
    body += value
    for child in children:
        body += bytes(-len(body) % 4)
        body += child
    value_length = len(value) // 2 if text else len(value)
    struct.pack_into("<HHH", body, 0, len(body), value_length, 1 if text else 0)
    return bytes(body)


def text_block(key, text):
    return version_block(key, (text + "\0").encode("utf-16-le"), text=True)


def version_resource(version, company=None):
    file_ms, file_ls = version_numbers(version)
    fixed = struct.pack("<13I", FIXED_FILE_INFO_SIGNATURE, FIXED_FILE_INFO_VERSION,
                        file_ms, file_ls, file_ms, file_ls, FILE_FLAGS_MASK, 0,
                        FILE_OS_NT_WINDOWS32, FILE_TYPE_APP, 0, 0, 0)
    strings = [("ProductName", PRODUCT_NAME), ("FileDescription", FILE_DESCRIPTION),
               ("FileVersion", version), ("ProductVersion", version)]
    if company is not None:
        strings.insert(0, ("CompanyName", company))
    table = version_block("%04X%04X" % (VERSION_LANGUAGE, VERSION_CODEPAGE),
                          children=[text_block(k, v) for k, v in strings], text=True)
    string_info = version_block("StringFileInfo", children=[table], text=True)
    translation = version_block("Translation",
                                struct.pack("<HH", VERSION_LANGUAGE, VERSION_CODEPAGE))
    var_info = version_block("VarFileInfo", children=[translation], text=True)
    return version_block("VS_VERSION_INFO", fixed, [string_info, var_info])


class RecordData:
    """A payload record that is read from its file only when the image is written.
    What it writes is summed into summing, so that the pack can tell whether the
    records written are the ones the settings' checksum was taken from."""

    def __init__(self, archive_path, source, st, summing):
        self.archive_path, self.source, self.st = archive_path, source, st
        self.size = payload_records.record_size(archive_path, st)
        self.summing = summing

    def write_to(self, out):
        summing = self.summing

        class Tee:
            def write(self, data):
                summing.write(data)
                out.write(data)

        return payload_records.write_record(Tee(), self.archive_path, self.source, self.st)


def payload_version(records, origin, given):
    found, problem = payload_records.find_version(records, origin)
    if given is not None:
        shape = payload_records.version_problem(given.encode("ascii", "replace"))
        if shape:
            raise Refusal('--version "%s" is not a version: %s' % (given, shape))
        if found is not None and found != given:
            raise Refusal('--version "%s" differs from the payload\'s version folder "%s"'
                          % (given, found))
        return given
    if problem:
        raise Refusal(problem)
    return found


def stub_tree(stub_path, data):
    try:
        image = pe_resources.PeImage(data)
        tree = pe_resources.read_resources(image)
        rewrite = pe_resources.Rewrite(image)
    except pe_resources.ImageError as error:
        raise Refusal("%s: %s" % (show(stub_path), error))
    carried = [name for name in tree.types.get(pe_resources.RT_RCDATA, {})
               if not isinstance(name, int) or name >= SETTINGS_ID]
    if carried:
        raise Refusal("%s: the stub already carries a payload or settings (RCDATA %s); pack "
                      "into the stub the build makes, not into a packed installer"
                      % (show(stub_path), ", ".join(str(n) for n in carried[:3])))
    return rewrite, tree


def check_output(out, stub, payload=None, manifest=None, sources=()):
    """Refuses an output that would destroy or feed an input, or that is no place for a
    new file (tools/output_file.py); before anything is read."""
    inputs = [("the stub", stub), ("the manifest", manifest)]
    inputs += [("the payload file %s" % show(source), source) for source in sources]
    try:
        output_file.check_output(out, "--out", inputs=inputs,
                                 folders=[("the payload folder", payload)])
    except output_file.OutputRefused as refusal:
        raise Refusal(str(refusal))


def image_size_problem(rewrite, resource_bytes, resource_count, what):
    """Why an image whose resources hold resource_bytes more in resource_count more
    resources could never start, or None. The bound errs high by a few KB at most."""
    image = rewrite.image
    estimate = (image.field(pe_resources.SIZE_OF_IMAGE) + resource_bytes +
                RESOURCE_OVERHEAD * (resource_count + 4) + 2 * image.section_alignment)
    if estimate < MAX_IMAGE_BYTES:
        return None
    return ("the installer would be about %s bytes, %s; 32-bit Windows maps a program's "
            "whole image into the 2 GiB of address space it gives the program, so an image "
            "of 2 GiB or more never starts%s"
            % ("{:,}".format(estimate), what,
               "" if what.startswith("compressed") else
               ": pack with --compress, or ship a smaller payload"))


def identity(path):
    """What tells whether path was replaced: its file's device, inode, size and time."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


def interrupted(prog, out, before):
    """The one line an interrupted pack ends with."""
    if out and identity(out) != before and identity(out) is not None:
        return "%s: interrupted after %s was written" % (prog, out)
    if before is not None:
        return "%s: interrupted; no installer was written, and %s is as it was" % (prog, out)
    return "%s: interrupted; no installer was written" % prog


def write_problem(out, error):
    reason = error.strerror or str(error)
    return "%s: the installer was not written: %s" % (show(out), reason)


def pack(stub, out, payload=None, manifest=None, host=DEFAULT_STATS_HOST, company=None,
         release=False, version=None, compress=False, conflicts_allowed=False):
    """Packs and returns what it did, for the report; raises Refusal or PayloadError."""
    started = time.monotonic()
    check_host(host)
    check_company(company)
    # The output first: nothing is read before it is known not to destroy an input.
    check_output(out, stub, payload, manifest)
    records = payload_records.collect(payload, manifest, release, conflicts_allowed)
    origin = payload if payload is not None else manifest
    if manifest is not None:
        # Every file the manifest names is an input too.
        check_output(out, stub, payload, manifest, [source for _, source, _ in records])
    version = payload_version(records, origin, version)
    try:
        with open(stub, "rb") as source:
            stub_data = source.read()
        mode = os.stat(stub).st_mode & 0o777
    except OSError as error:
        raise Refusal("%s: the stub %s" % (show(stub), payload_records.os_problem(error)))
    rewrite, tree = stub_tree(stub, stub_data)
    record_bytes = sum(payload_records.record_size(p, st) for p, _, st in records)
    if not compress:
        # Refused before a byte of the payload is read.
        problem = image_size_problem(rewrite, record_bytes, len(records),
                                     "%s of them payload records" % "{:,}".format(record_bytes))
        if problem:
            raise Refusal("%s: %s" % (show(origin), problem))

    rcdata = pe_resources.RT_RCDATA
    compressed = None
    written = _Summing()
    if compress:
        import compressed_payload  # only for --compress: it brings the lzma module
        stream = compressed_payload.RecordStream(records)
        compressed = stream.compress()
        crc = stream.crc
        problem = image_size_problem(rewrite, len(compressed), 1, "compressed payload %s "
                                     "bytes" % "{:,}".format(len(compressed)))
        if problem:
            raise Refusal("%s: %s" % (show(origin), problem))
        tree.set(rcdata, payload_records.FIRST_ID, LANGUAGE_NEUTRAL,
                 pe_resources.Resource(compressed))
    else:
        # The checksum goes into the settings, which lie before the records in the
        # image: the records are read once to sum them, and summed again as they are
        # written, so that a file that changes in between is caught.
        crc = records_crc(records)
        for resource_id, (archive_path, source, st) in enumerate(records,
                                                                 payload_records.FIRST_ID):
            tree.set(rcdata, resource_id, LANGUAGE_NEUTRAL,
                     pe_resources.Resource(RecordData(archive_path, source, st, written)))
    tree.set(rcdata, SETTINGS_ID, LANGUAGE_NEUTRAL,
             pe_resources.Resource(settings_resource(host, version, crc, len(records))))
    tree.set(pe_resources.RT_VERSION, VERSION_INFO_ID, VERSION_LANGUAGE,
             pe_resources.Resource(version_resource(version, company)))

    sizes = {}

    def write(out):
        sizes["image"] = rewrite.write(tree, out)
        if compressed is None and written.crc != crc:
            raise payload_records.PayloadError(
                "%s: a payload file changed while it was being packed; pack again"
                % show(origin))

    try:
        replaced = output_file.write_output(out, write, mode, keep_same=True)
    except pe_resources.ImageError as error:
        raise Refusal("%s: %s" % (show(stub), error))
    except OSError as error:
        raise Refusal(write_problem(out, error))
    return {
        "out": out, "replaced": replaced, "stub": stub, "origin": origin,
        "records": len(records),
        "content_bytes": sum(st.st_size for _, _, st in records),
        "record_bytes": record_bytes,
        "compressed_bytes": None if compressed is None else len(compressed),
        "image_bytes": sizes["image"], "version": version, "host": host, "company": company,
        "seconds": time.monotonic() - started,
    }


def report(prog, done):
    if done["replaced"]:
        print("%s: wrote %s" % (prog, done["out"]))
    else:
        print("%s: %s already holds this installer; left untouched" % (prog, done["out"]))
    print("  payload:         %d files, %s content bytes (%s bytes of records) from %s"
          % (done["records"], "{:,}".format(done["content_bytes"]),
             "{:,}".format(done["record_bytes"]), show(done["origin"])))
    if done["compressed_bytes"] is not None:
        print("  compressed:      %s bytes, %.1f %% of the records (one LZMA2 stream)"
              % ("{:,}".format(done["compressed_bytes"]),
                 100.0 * done["compressed_bytes"] / done["record_bytes"]))
    print("  version:         %s" % done["version"])
    print("  statistics host: %s%s" % (done["host"], host_note(done["host"])))
    if done["company"] is not None:
        print("  company:         %s" % done["company"])
    print("  image:           %s bytes, from the stub %s"
          % ("{:,}".format(done["image_bytes"]), show(done["stub"])))
    print("  took:            %.2f s" % done["seconds"])


def add_common_arguments(parser):
    parser.add_argument("--out", metavar="FILE", required=True,
                        help="the installer to write (replaced in one step)")
    parser.add_argument("--stats-host", metavar="HOST", default=DEFAULT_STATS_HOST,
                        help="host name of the statistics server the pings go to (default: "
                        "%s, a test name that reaches nobody)" % DEFAULT_STATS_HOST)
    parser.add_argument("--company", metavar="NAME",
                        help="company name for the version information (left out if not "
                        "given)")
    parser.add_argument("--compress", action="store_true",
                        help="store the payload as one LZMA2 stream: about half the size, "
                        "decoded while unpacking")


def run(prog, args, release):
    before = identity(args.out)
    try:
        done = pack(args.stub, args.out, payload=args.payload,
                    manifest=getattr(args, "manifest", None), host=args.stats_host,
                    company=args.company, release=release,
                    version=getattr(args, "version", None),
                    compress=getattr(args, "compress", False),
                    conflicts_allowed=getattr(args, "allow_path_conflicts", False))
        report(prog, done)
    except (Refusal, PayloadError) as error:
        for line in str(error).splitlines():
            print("%s: error: %s" % (prog, line), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(interrupted(prog, args.out, before), file=sys.stderr)
        return 130
    return 0


def main(argv):
    import argparse  # only for this command line: make-installer packs without it
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stub", metavar="FILE", required=True,
                        help="the installer compiled without a payload")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--payload", metavar="DIR", help="every file under DIR")
    source.add_argument("--manifest", metavar="FILE",
                        help='lines "ARCHIVE_PATH<TAB>SOURCE_FILE", taken as written')
    add_common_arguments(parser)
    parser.add_argument("--release", action="store_true",
                        help="also require what a shipped installer needs: the setup and "
                        "updater programs, and paths that fit under a long %%TEMP%%")
    parser.add_argument("--version", metavar="VERSION",
                        help="the version to write for a payload without a version folder "
                        "(a test payload without the setup program)")
    parser.add_argument("--allow-path-conflicts", action="store_true",
                        help="pack paths that are one file to Windows, or a file where "
                        "another path needs a folder: every run of such an installer "
                        "fails, so this is only for the tests of how the installer meets "
                        "them; refused with --release")
    args = parser.parse_args(argv)
    if args.allow_path_conflicts and args.release:
        parser.error("--allow-path-conflicts makes an installer that cannot ship; it is "
                     "refused with --release")
    return run(PROG, args, args.release)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:  # before the pack began: nothing was written
        print("%s: interrupted; no installer was written" % PROG, file=sys.stderr)
        sys.exit(130)
