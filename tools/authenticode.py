"""Checks the Authenticode signature of a 32-bit Windows image (PE32), with Python's
standard library only: what installer-info reports of a signature.

    python3 authenticode.py FILE

prints the facts as JSON.

examine(data) returns a dictionary of plain values:
  - present: the image has a certificate table (data directory 4 is not zero);
  - table: the certificate table's shape: its offset and size, whether it lies within
    the file and ends it, its entries (WIN_CERTIFICATE: length, revision, type), the
    signature's DER length, and the bytes after the signature (a stamped tag lies
    there);
  - digest_algorithm: the hash the signature names for the image ("sha1",
    "sha256", ...), file_digest and signed_digest (hexadecimal), digest_matches: the
    image's Authenticode digest, computed here, against the one the signature holds
    (SpcIndirectDataContent);
  - message_digest_matches: the signed attributes' messageDigest against the signed
    content;
  - signature_verifies: the signer's signature over the signed attributes, checked
    with the signer certificate's public key (RSA PKCS#1 v1.5; None for another kind
    of key, which is not checked here);
  - signer: the signer certificate's subject as a readable name ("CN=..., O=...");
    signer_key: its kind and size;
  - chain_checked: always False: whether the signer's certificate chains to a root
    that Windows trusts is not checked here (that takes the machine's certificate
    stores; `osslsigncode verify -CAfile` does it against the certificates given);
  - padding_check: what Windows does with the file when its strict signature check
    (EnableCertPaddingCheck) is on: any data after the signature within the
    certificate table, but the zero bytes that pad it to a multiple of 8, makes the
    signature invalid there;
  - problem: why the signature cannot count as a signature (a damaged table, DER that
    does not parse, a digest that does not match...), or None;
  - valid: present, the digests match and the signature verifies.

The Authenticode digest of an image is the hash of the whole file but three parts: the
checksum field of the optional header, the certificate table's data directory entry
and the certificate table itself (which therefore may change, and a tag with it,
without touching the digest). The signature is PKCS#7 SignedData (RFC 2315) holding
an SpcIndirectDataContent, whose DigestInfo is that digest; the signer's signed
attributes hold the hash of that content (its DER value, without the tag and length)
as messageDigest, and the signature is over the DER of the signed attributes as a SET.

Every length read from the file is checked against what holds it; the work is the
hash of the file once and a walk of the signature's DER, whatever the file says.
"""

import hashlib
import json
import struct
import sys

PE_OFFSET_FIELD = 0x3C
PE32_MAGIC = 0x10B
OPTIONAL_HEADER = 24  # after "PE\0\0"
CHECKSUM_FIELD = 64  # in the optional header
RVA_COUNT_FIELD = 92
DATA_DIRECTORIES = 96
CERTIFICATE_DIRECTORY = 4

WIN_CERT_HEADER = struct.Struct("<IHH")
WIN_CERT_REVISIONS = {0x0100: "1.0", 0x0200: "2.0"}
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
CERT_TYPES = {0x0001: "X.509", WIN_CERT_TYPE_PKCS_SIGNED_DATA: "PKCS#7 SignedData",
              0x0003: "reserved", 0x0004: "terminal server protocol stack"}
TABLE_ALIGNMENT = 8

OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1"

DIGESTS = {
    "1.2.840.113549.2.5": "md5",
    "1.3.14.3.2.26": "sha1",
    "2.16.840.1.101.3.4.2.1": "sha256",
    "2.16.840.1.101.3.4.2.2": "sha384",
    "2.16.840.1.101.3.4.2.3": "sha512",
}
# Signature algorithms a signer may name: all are RSA PKCS#1 v1.5 here.
RSA_SIGNATURES = {
    OID_RSA_ENCRYPTION: None,
    "1.2.840.113549.1.1.4": "md5",
    "1.2.840.113549.1.1.5": "sha1",
    "1.2.840.113549.1.1.11": "sha256",
    "1.2.840.113549.1.1.12": "sha384",
    "1.2.840.113549.1.1.13": "sha512",
}
KEY_KINDS = {OID_RSA_ENCRYPTION: "RSA", "1.2.840.10045.2.1": "EC", "1.2.840.10040.4.1": "DSA",
             "1.3.101.112": "Ed25519"}
NAME_ATTRIBUTES = {
    "2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.9": "STREET",
    "2.5.4.10": "O", "2.5.4.11": "OU", "2.5.4.5": "serialNumber", "2.5.4.12": "title",
    "2.5.4.42": "GN", "2.5.4.4": "SN", "2.5.4.97": "organizationIdentifier",
    "1.2.840.113549.1.9.1": "emailAddress", "0.9.2342.19200300.100.1.25": "DC",
    "1.3.6.1.4.1.311.60.2.1.3": "jurisdictionC", "2.5.4.15": "businessCategory",
}
# An RSA modulus of more bits than this is not checked: pow on it would take long,
# and no certificate authority issues such keys.
MAX_RSA_BITS = 16384
# Nor an exponent of more than 32 bits: real keys use 65537 (or 3), and a long one
# would make pow slow.
MAX_RSA_EXPONENT_BITS = 32
# The most elements of one DER structure read: certificates, attributes, a name's parts.
MAX_CHILDREN = 1024
# The structures walked here are a few levels deep; a name or a certificate list
# this long is no signature of a real signer.
MAX_CERTIFICATES = 64
MAX_NAME_PARTS = 64

# DER tags (universal class) and the context tags used.
INTEGER, BIT_STRING, OCTET_STRING, NULL, OID = 0x02, 0x03, 0x04, 0x05, 0x06
SEQUENCE, SET = 0x30, 0x31
CONTEXT_0_CONSTRUCTED, CONTEXT_1_CONSTRUCTED = 0xA0, 0xA1
STRING_TAGS = {0x0C: "utf-8", 0x13: "ascii", 0x16: "ascii", 0x14: "latin-1",
               0x1E: "utf-16-be", 0x1C: "utf-32-be", 0x1A: "ascii"}


class DerError(Exception):
    """DER that does not parse as the structure expected; the message says where."""


class Element:
    """One DER element (tag, length, value) inside a buffer."""

    __slots__ = ("buffer", "tag", "start", "value_start", "end")

    def __init__(self, buffer, tag, start, value_start, end):
        self.buffer = buffer
        self.tag = tag
        self.start = start
        self.value_start = value_start
        self.end = end

    @property
    def value(self):
        return bytes(self.buffer[self.value_start:self.end])

    @property
    def encoded(self):
        return bytes(self.buffer[self.start:self.end])

    def children(self, what):
        """The elements inside a constructed element, in order (at most MAX_CHILDREN:
        no structure read here has more, and a file must not make a list of millions)."""
        if not self.tag & 0x20:
            raise DerError("%s is not a constructed element" % what)
        items = []
        offset = self.value_start
        while offset < self.end:
            if len(items) == MAX_CHILDREN:
                raise DerError("%s holds more than %d elements" % (what, MAX_CHILDREN))
            item = read_element(self.buffer, offset, self.end, what)
            items.append(item)
            offset = item.end
        return items


def read_element(buffer, offset, limit, what):
    """The element at offset, which must end by limit. Only DER's definite lengths and
    single-byte tags are taken: that is all PKCS#7 and X.509 use."""
    if offset + 2 > limit:
        raise DerError("%s is cut short" % what)
    tag = buffer[offset]
    if tag & 0x1F == 0x1F:
        raise DerError("%s has a multi-byte tag, which no Authenticode structure uses" % what)
    first = buffer[offset + 1]
    header = 2
    if first < 0x80:
        length = first
    elif first == 0x80:
        raise DerError("%s has an indefinite length (BER, not DER)" % what)
    else:
        count = first & 0x7F
        if count > 4 or offset + 2 + count > limit:
            raise DerError("%s has a length field of %d bytes, past what holds it"
                           % (what, count))
        length = int.from_bytes(buffer[offset + 2:offset + 2 + count], "big")
        header += count
    if length > limit - offset - header:
        raise DerError("%s claims %d bytes, past what holds it" % (what, length))
    return Element(buffer, tag, offset, offset + header, offset + header + length)


def expect(element, tag, what):
    if element.tag != tag:
        raise DerError("%s has tag 0x%02x where 0x%02x belongs" % (what, element.tag, tag))
    return element


def child(items, index, tag, what):
    if index >= len(items):
        raise DerError("%s is missing" % what)
    return expect(items[index], tag, what)


def oid_text(element):
    raw = element.value
    if not raw:
        raise DerError("an object identifier is empty")
    parts = []
    value = 0
    for byte in raw:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
        elif value.bit_length() > 256:
            raise DerError("an object identifier has an absurd part")
    first = min(parts[0] // 40, 2)
    return ".".join(str(p) for p in [first, parts[0] - 40 * first] + parts[1:])


def integer(element):
    return int.from_bytes(element.value, "big", signed=True)


def algorithm(element, what):
    """The OID of an AlgorithmIdentifier."""
    items = expect(element, SEQUENCE, what).children(what)
    return oid_text(child(items, 0, OID, what + "'s identifier"))


def readable_name(element):
    """An X.500 name as "CN=..., O=...", in the order the certificate writes it."""
    parts = []
    for rdn in expect(element, SEQUENCE, "a name").children("a name")[:MAX_NAME_PARTS]:
        for pair in expect(rdn, SET, "a name's part").children("a name's part"):
            items = expect(pair, SEQUENCE, "a name's attribute").children("a name's attribute")
            oid = oid_text(child(items, 0, OID, "a name attribute's type"))
            if len(items) < 2:
                raise DerError("a name attribute has no value")
            value = items[1]
            codec = STRING_TAGS.get(value.tag)
            if codec is None:
                text = "#" + value.encoded.hex()
            else:
                text = value.value.decode(codec, errors="replace")
            text = "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 0x100
                           else "\\u%04x" % ord(c) for c in text)
            if "," in text or "+" in text:
                text = '"%s"' % text.replace('"', '\\"')
            parts.append("%s=%s" % (NAME_ATTRIBUTES.get(oid, oid), text))
    return ", ".join(parts)


# ---- The image's digest --------------------------------------------------------------

class ImageLayout:
    """Where the fields the digest leaves out lie, and the certificate table."""

    def __init__(self, data):
        if len(data) < PE_OFFSET_FIELD + 4 or data[:2] != b"MZ":
            raise ValueError("not a Windows executable (no MZ header)")
        pe = struct.unpack_from("<I", data, PE_OFFSET_FIELD)[0]
        optional = pe + OPTIONAL_HEADER
        if optional + DATA_DIRECTORIES > len(data) or data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a Windows executable (no PE header)")
        if struct.unpack_from("<H", data, optional)[0] != PE32_MAGIC:
            raise ValueError("not a 32-bit (PE32) image")
        optional_size = struct.unpack_from("<H", data, pe + 4 + 16)[0]
        count = min(struct.unpack_from("<I", data, optional + RVA_COUNT_FIELD)[0],
                     max(0, optional_size - DATA_DIRECTORIES) // 8)
        self.checksum = optional + CHECKSUM_FIELD
        self.directory = optional + DATA_DIRECTORIES + 8 * CERTIFICATE_DIRECTORY
        if count <= CERTIFICATE_DIRECTORY or self.directory + 8 > len(data):
            self.directory = None
            self.table_offset, self.table_size = 0, 0
        else:
            self.table_offset, self.table_size = struct.unpack_from("<II", data, self.directory)


def image_digest(data, layout, name):
    """The Authenticode digest of the image: everything but the checksum field, the
    certificate directory entry and the certificate table, hashed with name."""
    digest = hashlib.new(name)
    view = memoryview(data)
    skips = [(layout.checksum, 4)]
    if layout.directory is not None:
        skips.append((layout.directory, 8))
    if layout.table_offset and layout.table_offset < len(data):
        skips.append((layout.table_offset, layout.table_size))
    position = 0
    for start, size in sorted(skips):
        if start > position:
            digest.update(view[position:start])
        position = max(position, min(len(data), start + size))
    digest.update(view[position:])
    return digest.hexdigest()


# ---- The certificate table -----------------------------------------------------------

def table_shape(data, layout):
    """The certificate table's shape, and the problem that makes it no signature."""
    offset, size = layout.table_offset, layout.table_size
    shape = {"offset": offset, "size": size, "within_file": None, "ends_file": None,
             "entries": [], "signature_bytes": None, "bytes_after_signature": None,
             "nonzero_after_signature": None, "entries_after_first": 0}
    if offset == 0 and size == 0:
        return shape, None
    inside = offset <= len(data) and size <= len(data) - offset
    shape["within_file"] = inside
    shape["ends_file"] = inside and offset + size == len(data)
    if not inside:
        return shape, ("the certificate table (offset %s, %s bytes) reaches past the end of "
                       "the file (%s bytes)" % (format(offset, ","), format(size, ","),
                                                format(len(data), ",")))
    if offset == 0 or size == 0:
        return shape, ("the certificate directory entry is half empty (offset %d, size %d)"
                       % (offset, size))
    if size < WIN_CERT_HEADER.size:
        return shape, ("the certificate table is %d bytes, too short for one entry's 8-byte "
                       "header" % size)
    position = offset
    end = offset + size
    problem = None
    while position + WIN_CERT_HEADER.size <= end and len(shape["entries"]) < MAX_CERTIFICATES:
        length, revision, kind = WIN_CERT_HEADER.unpack_from(data, position)
        shape["entries"].append({"offset": position, "length": length,
                                 "revision": WIN_CERT_REVISIONS.get(revision, "0x%04x" % revision),
                                 "type": CERT_TYPES.get(kind, "0x%04x" % kind)})
        if length < WIN_CERT_HEADER.size or length > end - position:
            problem = problem or ("certificate entry %d claims %s bytes, where %s remain in the "
                                  "table" % (len(shape["entries"]), format(length, ","),
                                             format(end - position, ",")))
            break
        position += (length + TABLE_ALIGNMENT - 1) // TABLE_ALIGNMENT * TABLE_ALIGNMENT
    first = shape["entries"][0]
    shape["entries_after_first"] = len(shape["entries"]) - 1
    if problem is None and first["revision"] != "2.0":
        problem = "the certificate entry has revision %s, not 2.0" % first["revision"]
    if problem is None and first["type"] != CERT_TYPES[WIN_CERT_TYPE_PKCS_SIGNED_DATA]:
        problem = "the certificate entry holds %s, not a PKCS#7 signature" % first["type"]
    return shape, problem


def after_signature(data, shape, der_end):
    """Counts what the table holds after the signature's DER data: the padding check
    takes only zero bytes up to the next multiple of 8."""
    end = shape["offset"] + shape["size"]
    rest = memoryview(data)[der_end:end]
    shape["bytes_after_signature"] = len(rest)
    shape["nonzero_after_signature"] = len(rest) - bytes(rest).count(0)


# ---- The signature -------------------------------------------------------------------

def parse_signature(der):
    """The parts of a PKCS#7 SignedData that the checks need."""
    top = read_element(der, 0, len(der), "the signature")
    items = expect(top, SEQUENCE, "the signature").children("the signature")
    if oid_text(child(items, 0, OID, "the signature's content type")) != OID_SIGNED_DATA:
        raise DerError("the signature is no PKCS#7 SignedData")
    wrapper = child(items, 1, CONTEXT_0_CONSTRUCTED, "the SignedData")
    signed = wrapper.children("the SignedData")
    if len(signed) != 1:
        raise DerError("the SignedData wrapper holds %d elements" % len(signed))
    parts = expect(signed[0], SEQUENCE, "the SignedData").children("the SignedData")
    child(parts, 0, INTEGER, "the SignedData's version")
    child(parts, 1, SET, "the SignedData's digest algorithms")
    content = child(parts, 2, SEQUENCE, "the signed content").children("the signed content")
    if oid_text(child(content, 0, OID, "the signed content's type")) != OID_SPC_INDIRECT_DATA:
        raise DerError("the signed content is no Authenticode SpcIndirectDataContent")
    explicit = child(content, 1, CONTEXT_0_CONSTRUCTED, "the SpcIndirectDataContent")
    inner = explicit.children("the SpcIndirectDataContent")
    if len(inner) != 1:
        raise DerError("the SpcIndirectDataContent wrapper holds %d elements" % len(inner))
    indirect = expect(inner[0], SEQUENCE, "the SpcIndirectDataContent")
    fields = indirect.children("the SpcIndirectDataContent")
    child(fields, 0, SEQUENCE, "the SpcIndirectDataContent's data")
    digest_info = child(fields, 1, SEQUENCE, "the signed digest").children("the signed digest")
    digest_oid = algorithm(child(digest_info, 0, SEQUENCE, "the signed digest's algorithm"),
                           "the signed digest's algorithm")
    signed_digest = child(digest_info, 1, OCTET_STRING, "the signed digest").value
    index = 3
    certificates = []
    if index < len(parts) and parts[index].tag == CONTEXT_0_CONSTRUCTED:
        certificates = parts[index].children("the certificates")[:MAX_CERTIFICATES]
        index += 1
    if index < len(parts) and parts[index].tag == CONTEXT_1_CONSTRUCTED:
        index += 1
    signers = child(parts, index, SET, "the signer infos").children("the signer infos")
    if len(signers) != 1:
        raise DerError("the signature has %d signer infos; Authenticode has exactly one"
                       % len(signers))
    return {"digest_oid": digest_oid, "signed_digest": signed_digest,
            "content": indirect, "certificates": certificates, "signer": signers[0]}


def parse_signer(signer):
    items = expect(signer, SEQUENCE, "the signer info").children("the signer info")
    child(items, 0, INTEGER, "the signer info's version")
    identifier = items[1] if len(items) > 1 else None
    if identifier is None or identifier.tag != SEQUENCE:
        raise DerError("the signer is not named by issuer and serial number")
    issuer_serial = identifier.children("the signer's issuer and serial number")
    issuer = child(issuer_serial, 0, SEQUENCE, "the signer's issuer")
    serial = child(issuer_serial, 1, INTEGER, "the signer's serial number")
    digest_oid = algorithm(child(items, 2, SEQUENCE, "the signer's digest algorithm"),
                           "the signer's digest algorithm")
    index = 3
    attributes = None
    if index < len(items) and items[index].tag == CONTEXT_0_CONSTRUCTED:
        attributes = items[index]
        index += 1
    signature_oid = algorithm(child(items, index, SEQUENCE, "the signer's signature algorithm"),
                              "the signer's signature algorithm")
    signature = child(items, index + 1, OCTET_STRING, "the signer's signature").value
    nested = 0
    if index + 2 < len(items) and items[index + 2].tag == CONTEXT_1_CONSTRUCTED:
        for attribute in items[index + 2].children("the unsigned attributes"):
            fields = expect(attribute, SEQUENCE, "an unsigned attribute").children(
                "an unsigned attribute")
            if oid_text(child(fields, 0, OID, "an unsigned attribute's type")) == \
                    OID_NESTED_SIGNATURE:
                nested += 1
    return {"issuer": issuer.encoded, "serial": serial.value, "digest_oid": digest_oid,
            "attributes": attributes, "signature_oid": signature_oid, "signature": signature,
            "nested": nested}


def signed_attributes(attributes):
    """contentType and messageDigest of the signed attributes."""
    found = {}
    for attribute in attributes.children("the signed attributes"):
        fields = expect(attribute, SEQUENCE, "a signed attribute").children("a signed attribute")
        oid = oid_text(child(fields, 0, OID, "a signed attribute's type"))
        values = child(fields, 1, SET, "a signed attribute's values").children(
            "a signed attribute's values")
        if oid in (OID_CONTENT_TYPE, OID_MESSAGE_DIGEST):
            if oid in found or len(values) != 1:
                raise DerError("the signed attribute %s is there more than once" % oid)
            found[oid] = values[0]
    return found


def parse_certificate(certificate):
    """(issuer DER, serial bytes, subject element, key algorithm OID, key bits)."""
    fields = expect(certificate, SEQUENCE, "a certificate").children("a certificate")
    tbs = child(fields, 0, SEQUENCE, "a certificate's body").children("a certificate's body")
    index = 1 if tbs and tbs[0].tag == CONTEXT_0_CONSTRUCTED else 0
    serial = child(tbs, index, INTEGER, "a certificate's serial number")
    issuer = child(tbs, index + 2, SEQUENCE, "a certificate's issuer")
    subject = child(tbs, index + 4, SEQUENCE, "a certificate's subject")
    key_info = child(tbs, index + 5, SEQUENCE, "a certificate's public key").children(
        "a certificate's public key")
    key_oid = algorithm(child(key_info, 0, SEQUENCE, "the public key's algorithm"),
                        "the public key's algorithm")
    bits = child(key_info, 1, BIT_STRING, "the public key").value
    return issuer.encoded, serial.value, subject, key_oid, bits


def rsa_key(bits):
    """(modulus, exponent) of an RSAPublicKey in a BIT STRING's value."""
    if not bits or bits[0] != 0:
        raise DerError("the RSA public key's bit string has unused bits")
    key = read_element(bits, 1, len(bits), "the RSA public key")
    items = expect(key, SEQUENCE, "the RSA public key").children("the RSA public key")
    modulus = integer(child(items, 0, INTEGER, "the RSA modulus"))
    exponent = integer(child(items, 1, INTEGER, "the RSA exponent"))
    if modulus <= 0 or exponent <= 0:
        raise DerError("the RSA public key is not positive")
    return modulus, exponent


def rsa_verifies(modulus, exponent, signature, digest_name, message):
    """Whether signature is the RSA PKCS#1 v1.5 signature of message with digest_name."""
    size = (modulus.bit_length() + 7) // 8
    if len(signature) != size:
        return False
    value = int.from_bytes(signature, "big")
    if value >= modulus:
        return False
    block = pow(value, exponent, modulus).to_bytes(size, "big")
    if block[:2] != b"\x00\x01":
        return False
    separator = block.find(b"\x00", 2)
    if separator < 10 or block[2:separator] != b"\xff" * (separator - 2):
        return False
    digest_info = block[separator + 1:]
    try:
        top = read_element(digest_info, 0, len(digest_info), "the signed digest info")
        if top.end != len(digest_info):
            return False
        items = expect(top, SEQUENCE, "the signed digest info").children(
            "the signed digest info")
        oid = algorithm(child(items, 0, SEQUENCE, "the digest info's algorithm"),
                        "the digest info's algorithm")
        digest = child(items, 1, OCTET_STRING, "the digest info's digest").value
    except DerError:
        return False
    return DIGESTS.get(oid) == digest_name and digest == hashlib.new(digest_name, message).digest()


# ---- All of it -----------------------------------------------------------------------

def empty_facts():
    return {"present": False, "table": None, "problem": None, "digest_algorithm": None,
            "file_digest": None, "signed_digest": None, "digest_matches": None,
            "message_digest_matches": None, "signature_verifies": None,
            "verification_note": None, "signer": None, "signer_key": None,
            "nested_signatures": 0, "chain_checked": False, "padding_check": None,
            "valid": False}


def examine(data):
    """The facts of the image's signature (see the module's text). Raises ValueError
    for a file that is no PE32 image."""
    layout = ImageLayout(data)
    facts = empty_facts()
    if layout.table_offset == 0 and layout.table_size == 0:
        return facts
    facts["present"] = True
    shape, problem = table_shape(data, layout)
    facts["table"] = shape
    if problem:
        facts["problem"] = problem
        return facts
    entry = shape["entries"][0]
    der_start = entry["offset"] + WIN_CERT_HEADER.size
    der_limit = entry["offset"] + entry["length"]
    try:
        top = read_element(data, der_start, der_limit, "the signature")
    except DerError as error:
        facts["problem"] = "the signature data does not parse: %s" % error
        return facts
    shape["signature_bytes"] = top.end - top.start
    after_signature(data, shape, top.end)
    facts["padding_check"] = padding_check(shape)
    der = bytes(data[top.start:top.end])
    try:
        signature = parse_signature(der)
        signer = parse_signer(signature["signer"])
    except DerError as error:
        facts["problem"] = "the signature data does not parse: %s" % error
        return facts
    facts["nested_signatures"] = signer["nested"]
    digest_name = DIGESTS.get(signature["digest_oid"])
    facts["digest_algorithm"] = digest_name or signature["digest_oid"]
    facts["signed_digest"] = signature["signed_digest"].hex()
    if digest_name is None or digest_name not in hashlib.algorithms_available:
        facts["problem"] = ("the signature names digest algorithm %s, which is not checked "
                            "here" % signature["digest_oid"])
        return facts
    facts["file_digest"] = image_digest(data, layout, digest_name)
    facts["digest_matches"] = facts["file_digest"] == facts["signed_digest"]

    # The signer's certificate, by issuer and serial number.
    certificate = None
    for candidate in signature["certificates"]:
        try:
            parsed = parse_certificate(candidate)
        except DerError:
            continue
        if parsed[0] == signer["issuer"] and parsed[1] == signer["serial"]:
            certificate = parsed
            break
    if certificate is not None:
        try:
            facts["signer"] = readable_name(certificate[2])
        except DerError as error:
            facts["signer"] = "(a name that does not parse: %s)" % error

    signer_digest = DIGESTS.get(signer["digest_oid"])
    if signer_digest is None or signer_digest not in hashlib.algorithms_available:
        facts["problem"] = ("the signer names digest algorithm %s, which is not checked here"
                            % signer["digest_oid"])
        return facts
    content = signature["content"]
    content_digest = hashlib.new(signer_digest, der[content.value_start:content.end]).digest()
    if signer["attributes"] is None:
        # PKCS#7 without signed attributes signs the content itself; Authenticode
        # always has them.
        message = der[content.value_start:content.end]
        facts["message_digest_matches"] = None
    else:
        try:
            attributes = signed_attributes(signer["attributes"])
        except DerError as error:
            facts["problem"] = "the signed attributes do not parse: %s" % error
            return facts
        message_digest = attributes.get(OID_MESSAGE_DIGEST)
        content_type = attributes.get(OID_CONTENT_TYPE)
        facts["message_digest_matches"] = (
            message_digest is not None and message_digest.tag == OCTET_STRING and
            message_digest.value == content_digest)
        if content_type is None or content_type.tag != OID or \
                oid_text(content_type) != OID_SPC_INDIRECT_DATA:
            facts["message_digest_matches"] = False
        # Signed as a SET OF: the implicit [0] tag replaced by SET's.
        message = b"\x31" + der[signer["attributes"].start + 1:signer["attributes"].end]

    if certificate is None:
        facts["signature_verifies"] = False
        facts["verification_note"] = "the signer's certificate is not in the signature"
    else:
        key_oid, bits = certificate[3], certificate[4]
        kind = KEY_KINDS.get(key_oid, key_oid)
        if key_oid != OID_RSA_ENCRYPTION:
            facts["signer_key"] = kind
            facts["verification_note"] = ("the signer's key is %s, not RSA: its signature is "
                                          "not checked here" % kind)
        elif signer["signature_oid"] not in RSA_SIGNATURES:
            facts["signer_key"] = kind
            facts["verification_note"] = ("the signer's signature algorithm %s is not checked "
                                          "here" % signer["signature_oid"])
        else:
            try:
                modulus, exponent = rsa_key(bits)
            except DerError as error:
                facts["signature_verifies"] = False
                facts["verification_note"] = "the signer's public key does not parse: %s" % error
            else:
                facts["signer_key"] = "RSA %d bits" % modulus.bit_length()
                named = RSA_SIGNATURES[signer["signature_oid"]]
                if modulus.bit_length() > MAX_RSA_BITS or \
                        exponent.bit_length() > MAX_RSA_EXPONENT_BITS:
                    facts["verification_note"] = (
                        "the signer's RSA key (%d bits, an exponent of %d bits) is larger "
                        "than the %d bits and %d-bit exponent checked here"
                        % (modulus.bit_length(), exponent.bit_length(), MAX_RSA_BITS,
                           MAX_RSA_EXPONENT_BITS))
                elif named is not None and named != signer_digest:
                    facts["signature_verifies"] = False
                    facts["verification_note"] = (
                        "the signer names %s for its signature and %s for its digest"
                        % (named, signer_digest))
                else:
                    facts["signature_verifies"] = rsa_verifies(
                        modulus, exponent, signer["signature"], signer_digest, message)

    if not facts["digest_matches"]:
        facts["problem"] = ("the file's %s digest does not match the one the signature holds: "
                            "the file was changed after it was signed"
                            % facts["digest_algorithm"].upper())
    elif facts["message_digest_matches"] is False:
        facts["problem"] = ("the signed attributes' message digest does not match the signed "
                            "content: the signature was tampered with")
    elif facts["signature_verifies"] is False:
        facts["problem"] = ("the signer's signature does not verify%s"
                            % (": " + facts["verification_note"]
                               if facts["verification_note"] else
                               " with the signer certificate's public key"))
    facts["valid"] = (facts["problem"] is None and facts["digest_matches"] is True and
                      facts["signature_verifies"] is True)
    return facts


def padding_check(shape):
    """What Windows' strict signature check (EnableCertPaddingCheck) makes of the
    table: it takes nothing after the signature but zero bytes padding it to 8."""
    after = shape["bytes_after_signature"] or 0
    nonzero = shape["nonzero_after_signature"]
    passes = after < TABLE_ALIGNMENT and nonzero == 0 and not shape["entries_after_first"]
    return {"passes": passes, "bytes_after_signature": after}


def main(argv):
    if len(argv) != 1:
        print("usage: authenticode.py FILE", file=sys.stderr)
        return 2
    try:
        with open(argv[0], "rb") as source:
            data = source.read()
        facts = examine(data)
    except OSError as error:
        print("authenticode.py: %s: %s" % (argv[0], error.strerror or error), file=sys.stderr)
        return 1
    except ValueError as error:
        print("authenticode.py: %s: %s" % (argv[0], error), file=sys.stderr)
        return 1
    json.dump(facts, sys.stdout, indent=2, sort_keys=True)
    sys.stdout.write("\n")
    return 0 if facts["valid"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
