#!/usr/bin/env python3
"""Writes the default site's favicon.ico: a white P on a blue rounded square,
at 16x16 and (doubled) 32x32, as 32-bit images with alpha. Browsers ask for
/favicon.ico on their own; without the file every first visit put
"File not found 'data/favicon.ico'." lines on the console, once per retry.

    scripts/make_favicon.py [OUTPUT]   (default: default-site/favicon.ico)
"""

import os
import struct
import sys

GLYPH = [
    "..bbbbbbbbbbbb..",
    ".bbbbbbbbbbbbbb.",
    "bbbbbbbbbbbbbbbb",
    "bbbbwwwwwwwbbbbb",
    "bbbbwwwwwwwwbbbb",
    "bbbbwwbbbbwwwbbb",
    "bbbbwwbbbbbwwbbb",
    "bbbbwwbbbbwwwbbb",
    "bbbbwwwwwwwwbbbb",
    "bbbbwwwwwwwbbbbb",
    "bbbbwwbbbbbbbbbb",
    "bbbbwwbbbbbbbbbb",
    "bbbbwwbbbbbbbbbb",
    "bbbbbbbbbbbbbbbb",
    ".bbbbbbbbbbbbbb.",
    "..bbbbbbbbbbbb..",
]
# Blue, green, red, alpha: the order a 32-bit icon stores them in.
COLOURS = {".": (0, 0, 0, 0), "b": (0x8A, 0x5D, 0x2B, 0xFF), "w": (0xFF, 0xFF, 0xFF, 0xFF)}


def Image(scale):
    size = 16 * scale
    rows = [[GLYPH[y // scale][x // scale] for x in range(size)] for y in range(size)]
    # Rows are stored bottom-up; the height counts the colour rows and the mask rows.
    pixels = b"".join(bytes(COLOURS[cell]) for row in reversed(rows) for cell in row)
    # The 1-bit AND mask is unused with alpha, but must be there; each row pads to 4 bytes.
    mask = bytes(((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return size, header + pixels + mask


def Icon():
    images = [Image(1), Image(2)]
    offset = 6 + 16 * len(images)
    directory, bodies = b"", b""
    for size, body in images:
        directory += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(body), offset + len(bodies))
        bodies += body
    return struct.pack("<HHH", 0, 1, len(images)) + directory + bodies


if __name__ == "__main__":
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "default-site", "favicon.ico")
    with open(output, "wb") as file:
        file.write(Icon())
