#!/usr/bin/env bash
# Decoding the compressed payload: the installer's LZMA2 decoder (bootstrap/lzma_decoder.cpp)
# against liblzma's raw decoder, natively (no Wine), on one stream of a few MB.
#
#   bash benchmarks/compare_decoding.sh [ROUNDS]
#
# Builds benchmarks/lzma_throughput.cpp with the decoder, optimized and without
# sanitizers (clang++-14, else g++; installs liblzma-dev when missing, as root), makes
# the content, about 4 MB: the repository's docs and sources, repeated with variation
# (words and numbers changed, lines reordered, some in capitals), tables of 32-bit
# numbers such as programs hold, and a tenth random bytes; and its raw LZMA2 stream
# with Python's lzma module (preset 6, its 8 MB dictionary, lc 3, lp 0, pb 2), as the
# packer writes the payload's. Then ROUNDS (default 9) interleaved rounds decode it
# with each; printed: MB/s of both per round, the medians, and the median of the
# rounds' ratios (ours / liblzma). Seconds.
set -eu
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-9}

if ! dpkg-query -W -f='${Status}\n' liblzma-dev 2>/dev/null | grep -q '^install ok installed$'; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends liblzma-dev >/dev/null
fi
cxx=clang++-14
command -v "$cxx" >/dev/null || cxx=g++

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cxx" -std=c++17 -O2 -fno-exceptions -fno-rtti -I"$top" "$top/benchmarks/lzma_throughput.cpp" \
  "$top/bootstrap/lzma_decoder.cpp" -llzma -o "$scratch/lzma_throughput"

python3 - "$top" "$scratch" <<'EOF'
import glob
import lzma
import os
import random
import re
import struct
import sys

top, scratch = sys.argv[1], sys.argv[2]
rng = random.Random(5352)
texts = []
for pattern in ("docs/*.md", "*/*.cpp", "*/*.h", "tools/*.py"):
    for path in sorted(glob.glob(os.path.join(top, pattern))):
        with open(path, "rb") as f:
            texts.append(f.read())


def word(match):
    return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in match.group())


def varied(text):
    lines = text.split(b"\n")
    # Reorder some blocks of lines, change some words and numbers, shout some lines.
    for _ in range(len(lines) // 40):
        i = rng.randrange(len(lines))
        block = lines[i:i + rng.randint(2, 12)]
        rng.shuffle(block)
        lines[i:i + len(block)] = block
    for i in range(len(lines)):
        roll = rng.random()
        if roll < 0.05:
            lines[i] = re.sub(rb"[a-z]{4,}", word, lines[i], count=1)
        elif roll < 0.08:
            lines[i] = re.sub(rb"[0-9]+", lambda m: str(rng.randrange(10 ** 6)).encode(), lines[i])
        elif roll < 0.09:
            lines[i] = lines[i].upper()
    return b"\n".join(lines)


def table():
    value, step = rng.randrange(1 << 24), rng.randrange(1, 4096)
    count = rng.randrange(256, 4096)
    out = bytearray()
    for _ in range(count):
        value = (value + step + rng.randrange(16)) & 0xFFFFFFFF
        out += struct.pack("<I", value)
    return bytes(out)


target = 4 << 20
parts, size = [], 0
while size < target:
    roll = rng.random()
    if roll < 0.75:
        part = varied(rng.choice(texts))
    elif roll < 0.9:
        part = table()
    else:
        part = rng.randbytes(rng.randrange(1024, 65536))
    parts.append(part)
    size += len(part)
data = b"".join(parts)[:target]
with open(os.path.join(scratch, "data"), "wb") as f:
    f.write(data)
stream = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[
    {"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": 8 << 20, "lc": 3, "lp": 0, "pb": 2}])
with open(os.path.join(scratch, "stream"), "wb") as f:
    f.write(stream)
EOF

echo "Decoding the compressed payload: the installer's LZMA2 decoder against liblzma, natively"
"$scratch/lzma_throughput" "$scratch/data" "$scratch/stream" $((8 << 20)) "$rounds"
