#!/usr/bin/env python3
"""Makes a payload of the demo payload's shape whose bytes compress like the real
updater's file set, for the compression benchmark (compare_compression.py).

    make_realistic_payload.py --build BUILD --out DIR

The shape is tools/make-demo-payload's, file for file and byte for byte in size (71
files, 5,387,831 bytes): the version folder "2.4.1739.5352" with its programs,
libraries, web interface and 27 language folders, and the programs at the root. The
demo fills all but the two started programs with noise, which no compressor shrinks;
here each kind of file holds what its kind holds:
  - "TarvikUpdaterSetup.exe" and "TarvikUpdater.exe" are copies of the build's
    bin/fake_program.exe, so that runs behave as in compare_installers.py;
  - the other programs and the libraries are the build's own compiled code: the
    headers and sections the loader maps of the build's programs (bin/*.exe, without
    debugging sections, symbols or resources), one program after another, followed
    by bytes that do not compress (as packed resources), a fixed share of each file
    (INCOMPRESSIBLE_SHARE below says why);
  - the pages, the style sheet and the script are text: the repository's
    documentation as HTML, a style sheet drawn from a table of rules, and the
    repository's C++ sources as the script;
  - the GIF and PNG images are deterministic pseudo-random bytes behind their magic;
  - each "tvstrings.mui" is a resource image's headers, one UTF-16 string table (the
    same keys in every language, the text "translated" word by word into words of
    that language, made from the installer's own translated message-box strings in
    bootstrap/resources/strings.rc) and a version block, padded with zeros.
The bytes depend only on the build's programs and the checkout's files, so the same
build makes the same payload every time. Running it again changes nothing; DIR must
be empty or an earlier payload of this shape.

Printed: what `xz -9` leaves of the payload (Python's lzma with preset 9 on the files'
concatenation in archive order), as a percentage; the real payload's is about 47 %.
"""

import argparse
import hashlib
import importlib.machinery
import lzma
import os
import re
import struct
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
REAL_PAYLOAD_XZ_PERCENT = 47


def load_demo_shape():
    """tools/make-demo-payload as a module: its table of paths and sizes is the shape
    made here, and its check_shape() checks it."""
    path = os.path.join(TOP, "tools", "make-demo-payload")
    loader = importlib.machinery.SourceFileLoader("make_demo_payload", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


demo = load_demo_shape()
VERSION = demo.VERSION

# Share of each program and library (other than the two started) that is bytes that do
# not compress, as packed resources are. The build's programs compress far better than
# release code does (each links the same runtime and test framework statically, which
# xz finds again in the next, and test code repeats itself): made of them alone, xz -9
# leaves 15 % of the payload, where it leaves 47 % of the real one. This share brings
# the whole back to about the real payload's figure.
INCOMPRESSIBLE_SHARE = 0.575
# The order in which the code files take the build's programs.
CODE_FILES = [VERSION + "/tvcore.dll", VERSION + "/tvui.dll", VERSION + "/tvnet.dll",
              VERSION + "/TarvikUpdaterWorker.exe", VERSION + "/TarvikUpdaterHelper.exe",
              "TarvikUninstall.exe", "TarvikRepair.exe"]
# An image with a larger resource section carries a payload of its own (a packed
# installer): its code is the stub's again.
LARGEST_OWN_RESOURCES = 64 * 1024


def stream(label, size):
    return hashlib.shake_256(b"tarvik realistic payload\0" + label.encode("utf-8")).digest(size)


def pick(label, count):
    """A deterministic index below count."""
    return int.from_bytes(stream(label, 8), "little") % count


# --- compiled code --------------------------------------------------------------------


def mapped_parts(image):
    """The headers and the raw data of the sections the loader maps, without
    resources: what a stripped program holds. Debugging sections have long names,
    which the section table gives as "/offset"."""
    at = struct.unpack_from("<I", image, 0x3C)[0]
    if image[:2] != b"MZ" or image[at:at + 4] != b"PE\0\0":
        return None
    sections, optional_size = struct.unpack_from("<HxxxxxxxxxxxxH", image, at + 6)
    optional = at + 24
    headers = struct.unpack_from("<I", image, optional + 60)[0]
    table = optional + optional_size
    parts, resources = [image[:headers]], 0
    for index in range(sections):
        entry = table + 40 * index
        name = image[entry:entry + 8].rstrip(b"\0")
        raw_size, raw_at = struct.unpack_from("<II", image, entry + 16)
        if name == b".rsrc":
            resources = raw_size
        elif raw_size and not name.startswith(b"/"):
            parts.append(image[raw_at:raw_at + raw_size])
    return parts, resources


def code_pool(build):
    """The build's programs' mapped bytes, one program after another in name order,
    each starting with its headers; the started test program is left out (its copies
    are in the payload already)."""
    folder = os.path.join(build, "bin")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".exe") or name == "fake_program.exe":
            continue
        with open(os.path.join(folder, name), "rb") as f:
            found = mapped_parts(f.read())
        if found is not None and found[1] <= LARGEST_OWN_RESOURCES:
            yield name, b"".join(found[0])


def code_files(build, sizes):
    """Each code file takes the next programs of the pool until it has its share of
    code, cut there, and the incompressible rest after it."""
    pool = code_pool(build)
    files, used = {}, []
    for rel in CODE_FILES:
        size = sizes[rel]
        code_size = size - int(size * INCOMPRESSIBLE_SHARE)
        code = bytearray()
        while len(code) < code_size:
            name, data = next(pool, (None, None))
            if name is None:
                raise SystemExit(f"make_realistic_payload: the programs in {build}/bin hold "
                                 "too little code for the payload; build first")
            code += data
            used.append(name)
        files[rel] = bytes(code[:code_size]) + stream(rel, size - code_size)
    return files, used


# --- text -----------------------------------------------------------------------------


def read_text(rel):
    with open(os.path.join(TOP, rel), encoding="utf-8") as f:
        return f.read()


def docs():
    return ["README.md"] + ["docs/" + name for name in
                            sorted(os.listdir(os.path.join(TOP, "docs"))) if name.endswith(".md")]


def plain(line):
    """Markdown inline marks taken out of a line, HTML-escaped."""
    line = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", line)
    line = line.replace("**", "").replace("`", "")
    return line.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def html_blocks():
    """The documentation as HTML blocks, one per paragraph, heading, list item or table
    row."""
    blocks = []
    for rel in docs():
        paragraph = []

        def flush():
            if paragraph:
                blocks.append("<p>%s</p>" % " ".join(paragraph))
                paragraph.clear()

        for line in read_text(rel).split("\n"):
            stripped = line.strip()
            if not stripped:
                flush()
            elif stripped.startswith("#"):
                flush()
                level = min(len(stripped) - len(stripped.lstrip("#")) + 1, 4)
                blocks.append("<h%d>%s</h%d>" % (level, plain(stripped.lstrip("# ")), level))
            elif stripped.startswith("|"):
                flush()
                cells = [plain(c.strip()) for c in stripped.strip("|").split("|")]
                if not all(set(c) <= set("-: ") for c in cells):
                    blocks.append("<tr>" + "".join("<td>%s</td>" % c for c in cells) + "</tr>")
            elif re.match(r"([-*]|\d+\.) ", stripped):
                flush()
                blocks.append('<li class="item">%s</li>' % plain(stripped.split(" ", 1)[1]))
            else:
                paragraph.append(plain(stripped))
        flush()
    return blocks


def exact(text, size, tail, label):
    data = text.encode("utf-8")
    room = size - len(tail)
    if len(data) < room:
        raise SystemExit(f"make_realistic_payload: too little text for {label}")
    # Cut on a character boundary; a space or two make up for a cut character.
    body = data[:room].decode("utf-8", "ignore").encode("utf-8")
    return body + b" " * (room - len(body)) + tail


def pages(sizes):
    blocks = html_blocks()
    rels = [rel for rel in sorted(sizes) if rel.endswith(".html")]
    files, next_block = {}, 0
    for rel in rels:
        name = os.path.splitext(os.path.basename(rel))[0]
        head = ('<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8">\n<title>Tarvik Updater'
                '</title>\n<link rel="stylesheet" href="style.css">\n<script src="ui.js">'
                '</script>\n</head>\n<body onload="ui.show(\'%s\')">\n<div class="page" '
                'id="%s">\n' % (name, name))
        tail = b'\n</div>\n<div class="buttons"><button id="next">Next</button></div>\n' \
               b"</body>\n</html>\n"
        text = head
        while len(text.encode("utf-8")) < sizes[rel]:
            if next_block == len(blocks):
                next_block = 0
            text += blocks[next_block] + "\n"
            next_block += 1
        files[rel] = exact(text, sizes[rel], tail, rel)
    return files


CSS_SELECTORS = ["body", "h1", "h2", "h3", "p", "a", "a:hover", "table", "td", "li.item",
                 ".page", ".buttons", "button", "button:hover", "button:active",
                 "button:disabled", ".progress", ".progress .track", ".progress .fill",
                 ".checkbox", ".checkbox.on", ".radio", ".radio.on", ".icon.error",
                 ".icon.warning", ".icon.info", ".separator", ".spinner", ".details",
                 ".license", ".options", "#welcome", "#progress", "#finish", "#error",
                 "#offline", "#restart"]
CSS_PROPERTIES = [
    ("margin", ["0", "4px 8px", "12px 0 6px", "0 auto", "8px"]),
    ("padding", ["0", "2px 6px", "6px 12px", "10px", "4px 0"]),
    ("color", ["#1a1a1a", "#333333", "#5f6368", "#1565c0", "#b00020", "#ffffff"]),
    ("background", ["#ffffff", "#f1f3f4", "url(button_normal.gif) repeat-x",
                    "url(progress_track.gif) no-repeat", "#e8f0fe", "transparent"]),
    ("font", ["12px Tahoma, Verdana, sans-serif", "bold 14px Tahoma, sans-serif",
              "11px Tahoma, sans-serif", "16px 'Segoe UI', Tahoma, sans-serif"]),
    ("border", ["0", "1px solid #dadce0", "1px solid #9aa0a6", "none"]),
    ("width", ["100%", "auto", "360px", "16px", "48%"]),
    ("height", ["auto", "22px", "16px", "8px", "100%"]),
    ("display", ["block", "none", "inline-block", "table-cell"]),
    ("text-align", ["left", "center", "right"]),
    ("cursor", ["default", "pointer"]),
    ("line-height", ["1.4", "18px", "normal"]),
    ("overflow", ["hidden", "auto", "visible"]),
]


def style_sheet(size):
    rules, number = ["/* The installer's pages: Tahoma first, as on Windows XP. */"], 0
    while sum(len(r) + 1 for r in rules) < size:
        selector = CSS_SELECTORS[number % len(CSS_SELECTORS)]
        if number >= len(CSS_SELECTORS):
            selector = "%s %s" % (CSS_SELECTORS[pick("parent%d" % number, 12)], selector)
        chosen = [p for i, p in enumerate(CSS_PROPERTIES) if pick("%d.%d" % (number, i), 3) == 0]
        body = "".join("  %s: %s;\n" % (name, values[pick("%d:%s" % (number, name), len(values))])
                       for name, values in chosen or CSS_PROPERTIES[:2])
        rules.append("%s {\n%s}" % (selector, body))
        number += 1
    return exact("\n".join(rules) + "\n", size, b"\n", "style.css")


def script(size):
    parts = ["// The pages' script.\nvar ui = ui || {};\n"]
    for folder in ("net", "common", "ping", "bootstrap"):
        for name in sorted(os.listdir(os.path.join(TOP, folder))):
            if name.endswith((".cpp", ".h")):
                parts.append("// %s/%s\n%s" % (folder, name, read_text(folder + "/" + name)))
            if sum(len(p) for p in parts) > size * 2:
                return exact("".join(parts), size, b"\n", "ui.js")
    return exact("".join(parts), size, b"\n", "ui.js")


# --- string tables --------------------------------------------------------------------

# The payload's language folders and the resource languages (primary, sub) of their
# strings in bootstrap/resources/strings.rc.
LANGUAGE_IDS = {
    "bg": (0x02, 0), "cs": (0x05, 0), "da": (0x06, 0), "de": (0x07, 0), "el": (0x08, 0),
    "en": (0x09, 0), "en-gb": (0x09, 2), "es": (0x0A, 0), "fi": (0x0B, 0), "fr": (0x0C, 0),
    "hr": (0x1A, 0), "hu": (0x0E, 0), "it": (0x10, 0), "ja": (0x11, 0), "ko": (0x12, 0),
    "nl": (0x13, 0), "no": (0x14, 0), "pl": (0x15, 0), "pt-br": (0x16, 1), "ro": (0x18, 0),
    "ru": (0x19, 0), "sk": (0x1B, 0), "sv": (0x1D, 0), "th": (0x1E, 0), "tr": (0x1F, 0),
    "zh-cn": (0x04, 2), "zh-tw": (0x04, 1)}
# Languages written without spaces between words.
UNSPACED = {"ja", "th", "zh-cn", "zh-tw"}
FIRST_KEY = 1000
STRINGS = 60
LONGEST_STRING = 110
KEEP = re.compile(r"%\w+|0x\w+|\d+|Tarvik|Updater|Windows|Quenza|[^\w]")


def translated_words():
    """Each resource language's words (or, where words are not spaced, characters),
    from its message-box strings."""
    found, current = {}, None
    for line in read_text("bootstrap/resources/strings.rc").split("\n"):
        language = re.match(r"LANGUAGE (0x[0-9A-Fa-f]+), (0x[0-9A-Fa-f]+)", line)
        if language:
            current = (int(language.group(1), 16), int(language.group(2), 16))
            found[current] = []
            continue
        text = re.match(r'\s*\d+ "(.*)"', line)
        if text and current is not None:
            found[current].append(text.group(1).replace("\\n", " "))
    return found


def english_strings():
    """The table's English text: sentences of the documentation, no longer than a
    message."""
    sentences = []
    for rel in docs():
        text = " ".join(re.sub(r"[`*#|]", "", line).strip() for line in read_text(rel).split("\n")
                        if line.strip() and not line.startswith(("|", "    ")))
        for sentence in re.split(r"(?<=[.:;])\s+", re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)):
            if 30 <= len(sentence) <= LONGEST_STRING and sentence.isascii():
                sentences.append(sentence)
    if len(sentences) < STRINGS:
        raise SystemExit("make_realistic_payload: too few sentences in the documentation")
    # Spread over the documentation rather than its first pages.
    step = len(sentences) / STRINGS
    return [sentences[int(i * step)] for i in range(STRINGS)]


def translate(language, sentence, vocabulary):
    """The sentence with every word replaced by one made of two of the language's words
    (the first's start, the second's end), the same English word always giving the same
    one; numbers, inserts and names stay."""
    if language == "en":
        return sentence
    if language == "en-gb":
        return re.sub(r"(?<=[a-z])iz(e|es|ed|ing)\b", r"is\1",
                      sentence.replace("color", "colour").replace("behavior", "behaviour"))
    out = []
    for token in re.findall(r"[A-Za-z]+|[^A-Za-z]", sentence):
        if KEEP.fullmatch(token) or not token.isalpha():
            if not (language in UNSPACED and token == " "):
                out.append(token)
            continue
        key = "%s/%s" % (language, token.lower())
        if language in UNSPACED:
            word = "".join(vocabulary[pick(key + str(i), len(vocabulary))]
                           for i in range(1 + pick(key, 3)))
        else:
            first = vocabulary[pick(key + "a", len(vocabulary))]
            second = vocabulary[pick(key + "b", len(vocabulary))]
            word = first[:max(2, pick(key + "c", len(first) + 1))] + \
                second[min(len(second) - 1, pick(key + "d", len(second))):]
            if token[0].isupper():
                word = word[:1].upper() + word[1:]
        out.append(word)
    return "".join(out)


def vocabulary_of(strings, unspaced):
    """The language's own words (its characters, where words are not spaced); names,
    inserts and Latin letters within other scripts left out."""
    words = []
    for text in strings:
        for word in re.findall(r"\w+", text):
            if KEEP.fullmatch(word) or any(c.isdigit() for c in word) or len(word) < 2:
                continue
            words.extend([c for c in word if not c.isascii()] if unspaced else [word.lower()])
    return sorted(set(words))


def utf16(text):
    return text.encode("utf-16-le")


def version_block(language, primary, sub):
    """A version resource's fixed part and strings in their usual order, UTF-16 and
    4-byte aligned. Each entry gives only its own length, not its children's: what
    matters here is what the bytes are like, not that a reader could walk them."""
    code = "%04X04B0" % (primary | sub << 10)
    values = [("CompanyName", "Tarvik"), ("FileDescription", "Tarvik Updater resources"),
              ("FileVersion", VERSION), ("InternalName", "tvstrings"),
              ("LegalCopyright", "Copyright Tarvik. All rights reserved."),
              ("OriginalFilename", "tvstrings.mui"), ("ProductName", "Tarvik Updater"),
              ("ProductVersion", VERSION)]
    out = bytearray()

    def entry(key, value=b""):
        body = utf16(key) + b"\0\0"
        body += b"\0" * (-(len(body) + 6) % 4) + value
        out.extend(struct.pack("<HHH", len(body) + 6, len(value) // 2, 1) + body)
        out.extend(b"\0" * (-len(out) % 4))

    entry("VS_VERSION_INFO", struct.pack("<13I", 0xFEEF04BD, 0x10000, 0x20004, 0x6CB14E8,
                                           0x20004, 0x6CB14E8, 0x3F, 0, 4, 2, 0, 0, 0))
    entry("StringFileInfo")
    entry(code)
    for key, value in values:
        entry(key, utf16(value) + b"\0\0")
    entry("VarFileInfo")
    entry("Translation", struct.pack("<HH", primary | sub << 10, 1200))
    entry("MUI", utf16(language) + b"\0\0")
    return bytes(out)


def string_tables(build, sizes):
    """One string table per language folder, with the same keys; a language whose
    table would not fit its file gets shorter strings, cut at a word."""
    with open(os.path.join(build, "bin", "TarvikStub.exe"), "rb") as f:
        stub = f.read()
    headers = mapped_parts(stub)[0][0]
    english = english_strings()
    words = translated_words()
    files = {}
    for rel in sorted(r for r in sizes if r.endswith(".mui")):
        language = rel.split("/")[1]
        primary, sub = LANGUAGE_IDS[language]
        vocabulary = vocabulary_of(words[(primary, sub)], language in UNSPACED)
        texts = [translate(language, sentence, vocabulary) for sentence in english]
        version = version_block(language, primary, sub)
        longest = max(len(t) for t in texts)
        while True:
            table = bytearray()
            for block_start in range(FIRST_KEY - FIRST_KEY % 16, FIRST_KEY + len(texts), 16):
                for key in range(block_start, block_start + 16):
                    index = key - FIRST_KEY
                    text = texts[index] if 0 <= index < len(texts) else ""
                    if len(text) > longest:
                        text = text[:longest].rsplit(" ", 1)[0]
                    table += struct.pack("<H", len(text)) + utf16(text)
            content = headers + bytes(table) + b"\0" * (-len(table) % 16) + version
            if len(content) <= sizes[rel]:
                break
            longest -= 5
        files[rel] = content + b"\0" * (sizes[rel] - len(content))
    return files


# --- the payload ----------------------------------------------------------------------


def plan(build):
    """Maps every folder-relative path to its content; also returns the programs the
    code came from."""
    with open(os.path.join(build, "bin", "fake_program.exe"), "rb") as f:
        program = f.read()
    sizes = dict(demo.FILLER)
    sizes[demo.BALANCE] = demo.TOTAL_BYTES - len(program) * 2 - sum(demo.FILLER.values())
    if sizes[demo.BALANCE] < demo.MIN_BALANCE:
        raise SystemExit("make_realistic_payload: fake_program.exe is too large for the "
                         "payload's size")
    files = {demo.SETUP: program, demo.UPDATER: program}
    code, used = code_files(build, sizes)
    files.update(code)
    files.update(pages(sizes))
    files.update(string_tables(build, sizes))
    for rel, size in sizes.items():
        if rel.endswith("style.css"):
            files[rel] = style_sheet(size)
        elif rel.endswith("ui.js"):
            files[rel] = script(size)
        elif rel.endswith((".gif", ".png")):
            magic = b"GIF89a" if rel.endswith(".gif") else b"\x89PNG\r\n\x1a\n"
            files[rel] = (magic + stream(rel, size))[:size]
    missing = set(sizes) - set(files)
    if missing:
        raise SystemExit("make_realistic_payload: nothing made for %s" % sorted(missing))
    wrong = [rel for rel in sizes if len(files[rel]) != sizes[rel]]
    if wrong:
        raise SystemExit("make_realistic_payload: wrong sizes for %s" % wrong)
    demo.check_shape(files)
    return files, used


def archive_order(files):
    return sorted(files, key=demo.archive_path)


def xz_percent(files):
    """What lzma with preset 9 (xz -9) leaves of the files' concatenation, in bytes
    and as a percentage."""
    data = b"".join(files[rel] for rel in archive_order(files))
    packed = len(lzma.compress(data, preset=9))
    return packed, 100.0 * packed / len(data)


def on_disk(out):
    found = {}
    for folder, _, names in os.walk(out):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, out).replace(os.sep, "/")] = f.read()
    return found


def write(out, files):
    if os.path.isdir(out) and os.listdir(out) and not (
            os.path.isfile(os.path.join(out, demo.UPDATER)) and
            os.path.isdir(os.path.join(out, VERSION))):
        raise SystemExit(f"make_realistic_payload: {out} is neither empty nor a payload; "
                         "refusing to clear it")
    os.makedirs(out, exist_ok=True)
    present = on_disk(out)
    for rel in sorted(set(present) - set(files)):
        os.remove(os.path.join(out, *rel.split("/")))
    for folder, _, _ in sorted(os.walk(out), reverse=True):
        if folder != out and not os.listdir(folder):
            os.rmdir(folder)
    for rel, content in sorted(files.items()):
        if present.get(rel) == content:
            continue
        path = os.path.join(out, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    if on_disk(out) != files:
        raise SystemExit(f"make_realistic_payload: {out} does not hold the planned files")


def make(build, out):
    """Makes the payload in out; returns its files and the build programs its code came
    from."""
    files, used = plan(os.path.abspath(build))
    write(out, files)
    return files, used


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build folder (its bin/*.exe)")
    parser.add_argument("--out", required=True, help="payload folder to make")
    args = parser.parse_args()
    files, used = make(args.build, args.out)
    total = sum(len(c) for c in files.values())
    packed, percent = xz_percent(files)
    print("%s: %d files, %s bytes; code from %d of the build's programs (%s to %s)"
          % (args.out, len(files), format(total, ","), len(used), used[0], used[-1]))
    print("xz -9 leaves %s bytes, %.1f %% (the real payload: about %d %%)"
          % (format(packed, ","), percent, REAL_PAYLOAD_XZ_PERCENT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
