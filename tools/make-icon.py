#!/usr/bin/env python3
"""Draws the installer's icon: a blue disc with a white downward arrow.

The .ico is committed, but it is made only by this script, so the image can be
rebuilt byte for byte and changed by editing the shape below. Each size is drawn
from the same shape description with 8x8 supersampling.

The 16-pixel image is stored as a 32-bit DIB with straight alpha plus the 1-bit
AND mask that XP still uses at lower colour depths: a soft edge matters most
where there are fewest pixels, and at this size the 32-bit form is also the
smaller one. The 32- and 48-pixel images are stored with 8 bits per pixel and a
palette, transparent through the AND mask alone: a pixel the disc covers at least
half is opaque, any other clear. They need fewer than 256 colours, so the palette
holds every colour exactly, and they take 6 KB instead of 13.5 KB of every
download; what they lose is the soft edge of the disc.

Usage: make-icon.py [output.ico]   (default: bootstrap/resources/installer.ico)
"""

import os
import struct
import sys

# (size, bits per pixel) of each image, in the order of the file's directory.
IMAGES = ((16, 32), (32, 8), (48, 8))
SUPERSAMPLE = 8
# Of a palettized image, the coverage (0 to 255) from which a pixel is opaque.
OPAQUE_FROM = 128

# Shape in unit coordinates, origin at the top left, y pointing down.
DISC_CENTRE = (0.5, 0.5)
DISC_RADIUS = 0.47
RIM_WIDTH = 0.05
TOP_COLOUR = (0x3A, 0xA8, 0xE0)
BOTTOM_COLOUR = (0x15, 0x5A, 0xA8)
RIM_COLOUR = (0x0E, 0x3F, 0x7A)
ARROW_COLOUR = (0xFF, 0xFF, 0xFF)
SHAFT = (0.405, 0.18, 0.595, 0.52)  # left, top, right, bottom
HEAD_BASE_Y = 0.47
HEAD_HALF_WIDTH = 0.26
HEAD_TIP_Y = 0.82


def in_arrow(x, y):
    left, top, right, bottom = SHAFT
    if left <= x <= right and top <= y <= bottom:
        return True
    if HEAD_BASE_Y <= y <= HEAD_TIP_Y:
        # The head narrows linearly from its base to the tip.
        half = HEAD_HALF_WIDTH * (HEAD_TIP_Y - y) / (HEAD_TIP_Y - HEAD_BASE_Y)
        return abs(x - DISC_CENTRE[0]) <= half
    return False


def sample(x, y):
    """Colour (r, g, b) at a point, or None outside the disc."""
    dx, dy = x - DISC_CENTRE[0], y - DISC_CENTRE[1]
    distance_sq = dx * dx + dy * dy
    if distance_sq > DISC_RADIUS * DISC_RADIUS:
        return None
    if in_arrow(x, y):
        return ARROW_COLOUR
    inner = DISC_RADIUS - RIM_WIDTH
    if distance_sq > inner * inner:
        return RIM_COLOUR
    t = (y - (DISC_CENTRE[1] - DISC_RADIUS)) / (2 * DISC_RADIUS)
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP_COLOUR, BOTTOM_COLOUR))


def render(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    samples = SUPERSAMPLE * SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    colour = sample((px + (sx + 0.5) / SUPERSAMPLE) / size,
                                    (py + (sy + 0.5) / SUPERSAMPLE) / size)
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            total[i] += colour[i]
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                rgb = [(c + covered // 2) // covered for c in total]
                row.append((rgb[0], rgb[1], rgb[2], (covered * 255 + samples // 2) // samples))
        rows.append(row)
    return rows


def mask_row(size, row, opaque):
    """One row of the AND mask: a set bit lets the background through."""
    bits = bytearray(((size + 31) // 32) * 4)
    for x, pixel in enumerate(row):
        if not opaque(pixel):
            bits[x // 8] |= 0x80 >> (x % 8)
    return bits


def dib32(size, rows):
    """BITMAPINFOHEADER, bottom-up BGRA pixels and the AND mask, as an icon image."""
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         size * size * 4 + size * mask_stride, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        for (r, g, b, a) in row:
            pixels += bytes((b, g, r, a))
        mask += mask_row(size, row, lambda pixel: pixel[3] != 0)
    return header + bytes(pixels) + bytes(mask)


def dib8(size, rows):
    """BITMAPINFOHEADER, a 256-entry palette, bottom-up indices and the AND mask."""
    def opaque(pixel):
        return pixel[3] >= OPAQUE_FROM

    # Index 0 is black, for the clear pixels; then every colour in use, sorted, so
    # that the same drawing always gives the same file.
    colours = sorted({pixel[:3] for row in rows for pixel in row if opaque(pixel)})
    palette = [(0, 0, 0)] + colours
    if len(palette) > 256:
        raise SystemExit(f"{size} px needs {len(colours)} colours; a palette holds 255")
    index = {colour: i for i, colour in enumerate(palette)}
    palette += [(0, 0, 0)] * (256 - len(palette))
    stride = (size + 3) // 4 * 4
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0,
                         size * stride + size * mask_stride, 0, 0, 0, 0)
    table = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette)
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, pixel in enumerate(row):
            if opaque(pixel):
                line[x] = index[pixel[:3]]
        pixels += line
        mask += mask_row(size, row, opaque)
    return header + table + bytes(pixels) + bytes(mask)


def icon_file(images):
    encoded = [(dib32 if bits == 32 else dib8)(size, render(size)) for size, bits in images]
    directory = struct.pack("<HHH", 0, 1, len(encoded))
    offset = len(directory) + 16 * len(encoded)
    entries = b""
    for (size, bits), image in zip(images, encoded):
        colours = 0 if bits >= 8 else 1 << bits
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits,
                               len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(encoded)


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "bootstrap", "resources",
                                                              "installer.ico")
    with open(out, "wb") as f:
        f.write(icon_file(IMAGES))


if __name__ == "__main__":
    main()
