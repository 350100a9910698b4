#!/usr/bin/env python3
"""Draws the installer's icon: a blue disc with a white downward arrow.

The .ico is committed, but it is made only by this script, so the image can be
rebuilt byte for byte and changed by editing the shape below. Each size is drawn
from the same shape description with 8x8 supersampling.

Every image is stored with 4 bits per pixel: a 16-colour palette, with the 1-bit
AND mask alone for transparency (a pixel the disc covers at least half is
opaque, any other clear). Black is entry 0, for the clear pixels; the other 15
colours are chosen per image by a median cut of the colours drawn. Against
32 bits with alpha (15 KB, the icon's first form) the icon takes 2.7 KB of every
download; what it loses is the soft edge of the disc and the smoothness of the
gradient, which shows as a few bands at 32 and 48 pixels.

Usage: make-icon.py [output.ico]   (default: bootstrap/resources/installer.ico)
"""

import os
import struct
import sys

# (size, bits per pixel) of each image, in the order of the file's directory.
IMAGES = ((16, 4), (32, 4), (48, 4))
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


def median_cut(counts, wanted):
    """At most `wanted` colours that stand for the counted ones: the box of colours
    with the widest weighted spread is split at its median until there are enough.
    Ties are broken by the colours themselves, so the result never varies."""
    boxes = [sorted(counts.items())]
    while len(boxes) < wanted:
        best = None
        for i, box in enumerate(boxes):
            if len(box) < 2:
                continue
            weight = sum(count for _, count in box)
            for channel in range(3):
                values = [colour[channel] for colour, _ in box]
                spread = (max(values) - min(values)) * weight
                if best is None or spread > best[0]:
                    best = (spread, i, channel)
        if best is None:
            break
        _, i, channel = best
        box = sorted(boxes.pop(i), key=lambda item: (item[0][channel], item[0]))
        half = sum(count for _, count in box) / 2
        taken = 0
        cut = 1
        for cut, (_, count) in enumerate(box, start=1):
            taken += count
            if taken >= half:
                break
        cut = min(max(cut, 1), len(box) - 1)
        boxes += [box[:cut], box[cut:]]
    palette = []
    for box in boxes:
        weight = sum(count for _, count in box)
        palette.append(tuple((sum(colour[c] * count for colour, count in box) + weight // 2)
                             // weight for c in range(3)))
    return sorted(set(palette))


def dib_palettized(size, rows, bits):
    """BITMAPINFOHEADER, a full palette, bottom-up indices and the AND mask."""
    def opaque(pixel):
        return pixel[3] >= OPAQUE_FROM

    # Index 0 is black: a clear pixel shows the background only where its colour
    # is black. The other entries are every colour in use when they fit, else the
    # median cut's stand-ins, each pixel taking the nearest.
    counts = {}
    for row in rows:
        for pixel in row:
            if opaque(pixel):
                counts[pixel[:3]] = counts.get(pixel[:3], 0) + 1
    entries = 1 << bits
    colours = sorted(counts)
    if len(colours) > entries - 1:
        colours = median_cut(counts, entries - 1)
    palette = [(0, 0, 0)] + colours

    def nearest(colour):
        return min(range(1, len(palette)),
                   key=lambda i: (sum((a - b) ** 2 for a, b in zip(colour, palette[i])), i))

    index = {colour: nearest(colour) for colour in counts}
    palette += [(0, 0, 0)] * (entries - len(palette))
    stride = ((size * bits + 31) // 32) * 4
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0,
                         size * stride + size * mask_stride, 0, 0, 0, 0)
    table = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette)
    per_byte = 8 // bits
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, pixel in enumerate(row):
            if opaque(pixel):
                shift = (per_byte - 1 - x % per_byte) * bits
                line[x // per_byte] |= index[pixel[:3]] << shift
        pixels += line
        mask += mask_row(size, row, opaque)
    return header + table + bytes(pixels) + bytes(mask)


def icon_file(images):
    encoded = [dib32(size, render(size)) if bits == 32 else
               dib_palettized(size, render(size), bits) for size, bits in images]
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
