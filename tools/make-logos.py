#!/usr/bin/env python3
"""Draws the PNG marks of the web interface (web/resources/Logo*.png) that stand for the
libraries and interfaces the program uses: a plain geometric shape in one colour with the
name written on it in a small pixel font. The marks are our own neutral drawings; the
files are committed, so this script runs only when a mark is added or changed:

    python3 tools/make-logos.py            # writes every mark below into web/resources
    python3 tools/make-logos.py --check    # fails when a committed file differs

Only the standard library is used (zlib for the PNG stream), so the bytes depend on this
script alone. Shapes are drawn four times larger and averaged down for smooth edges.
"""

import argparse
import os
import struct
import sys
import zlib

# 5 x 7 pixel glyphs, one text per row, "#" set.
GLYPHS = {
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "I": ["###", ".#.", ".#.", ".#.", ".#.", ".#.", "###"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "1": ["..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "8": [".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."],
    " ": ["..", "..", "..", "..", "..", "..", ".."],
}

SUPER = 4  # sub-pixels per pixel along each axis

WHITE = (255, 255, 255)


def inside_rounded_square(x, y, size, margin, radius):
    low, high = margin, size - margin
    if not (low <= x <= high and low <= y <= high):
        return False
    cx = min(max(x, low + radius), high - radius)
    cy = min(max(y, low + radius), high - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2


def inside_circle(x, y, size, margin):
    r = size / 2 - margin
    return (x - size / 2) ** 2 + (y - size / 2) ** 2 <= r * r


def inside_diamond(x, y, size, margin):
    r = size / 2 - margin
    return abs(x - size / 2) + abs(y - size / 2) <= r


def inside_hexagon(x, y, size, margin):
    # Flat top and bottom, points left and right.
    r = size / 2 - margin
    dx, dy = abs(x - size / 2), abs(y - size / 2)
    return dy <= r * 0.866 and dx + dy * 0.577 <= r


SHAPES = {
    "square": lambda x, y, s: inside_rounded_square(x, y, s, 2, 8),
    "circle": lambda x, y, s: inside_circle(x, y, s, 1),
    "diamond": lambda x, y, s: inside_diamond(x, y, s, 0.5),
    "hexagon": lambda x, y, s: inside_hexagon(x, y, s, 1),
}


def text_mask(text, scale):
    """The set pixels of the text, as (columns, rows, set of (x, y))."""
    pixels = set()
    x = 0
    for index, char in enumerate(text):
        glyph = GLYPHS[char]
        for row, line in enumerate(glyph):
            for column, mark in enumerate(line):
                if mark == "#":
                    for sx in range(scale):
                        for sy in range(scale):
                            pixels.add((x + column * scale + sx, row * scale + sy))
        x += len(glyph[0]) * scale
        if index + 1 < len(text):
            x += scale
    return x, 7 * scale, pixels


def draw(mark):
    size = mark["size"]
    inside = SHAPES[mark["shape"]]
    colour = mark["colour"]
    lines = [text_mask(line, mark["scale"]) for line in mark["text"]]
    gap = mark["scale"] * 2
    height = sum(line[1] for line in lines) + gap * (len(lines) - 1)
    top = (size - height) // 2 + mark.get("shift", 0)
    text = set()
    for width, rows, pixels in lines:
        left = (size - width) // 2
        text.update((left + x, top + y) for x, y in pixels)
        top += rows + gap

    rows = []
    for y in range(size):
        row = bytearray([0])  # filter type "none"
        for x in range(size):
            covered = 0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    if inside(x + (sx + 0.5) / SUPER, y + (sy + 0.5) / SUPER, size):
                        covered += 1
            alpha = round(255 * covered / (SUPER * SUPER))
            red, green, blue = WHITE if (x, y) in text and alpha else colour
            row += bytes([red, green, blue, alpha])
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


# The marks: file name, shape, colour and the lines of text on it.
MARKS = [
    {"file": "LogoI18n.png", "size": 48, "shape": "circle", "colour": (70, 90, 110), "text": ["I18N"], "scale": 1},
    {"file": "LogoOpcUa.png", "size": 48, "shape": "hexagon", "colour": (60, 100, 80), "text": ["OPC", "UA"], "scale": 1},
    {"file": "LogoRapiDoc.png", "size": 48, "shape": "square", "colour": (110, 80, 60), "text": ["RAPI", "DOC"], "scale": 1},
    {"file": "LogoScada.png", "size": 48, "shape": "diamond", "colour": (80, 70, 110), "text": ["SCADA"], "scale": 1},
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="compare with the committed files, write nothing")
    parser.add_argument(
        "--folder",
        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web", "resources"),
        help="where the marks are (default: web/resources)",
    )
    arguments = parser.parse_args()
    differing = []
    for mark in MARKS:
        path = os.path.join(arguments.folder, mark["file"])
        data = draw(mark)
        if arguments.check:
            try:
                with open(path, "rb") as existing:
                    if existing.read() != data:
                        differing.append(mark["file"])
            except OSError:
                differing.append(mark["file"])
            continue
        with open(path, "wb") as out:
            out.write(data)
    if differing:
        print("differs from what tools/make-logos.py draws: " + ", ".join(differing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
