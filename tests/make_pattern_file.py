#!/usr/bin/env python3
"""Writes a file of SIZE bytes that vary byte by byte but repeat every 65,521 bytes:
content for test payloads that must be large, and still pack quickly.

    make_pattern_file.py PATH SIZE
"""
import sys


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, size = argv[1], int(argv[2])
    pattern = bytes(((i * 7919) >> 5) & 0xFF for i in range(65521))
    data = (pattern * (size // len(pattern) + 1))[:size]
    with open(path, "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
