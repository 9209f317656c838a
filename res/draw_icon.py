#!/usr/bin/env python3
"""Draws the program's icon from one design: two terminals with a relay
arrow between them, laid out on a 32 x 32 grid in the 16-colour palette.

    draw_icon.py OUTDIR

writes OUTDIR/icon.png (the program's own 32 x 32 icon, palette colours)
and, for the desktop, OUTDIR/icons/quorvane-N.png at every size N below,
each rendered from the same rectangles with exact area coverage, and
OUTDIR/icons/quorvane.svg, the same rectangles as a scalable picture."""
import os
import struct
import sys
import zlib

# The classic 16-colour palette.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DGREY, LGREY, WHITE, GREEN, YELLOW, NAVY, TEAL, CYAN = 0, 8, 7, 15, 10, 11, 4, 6, 14
CLEAR = 16  # transparent, stored as palette entry 16

GRID = 32
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# The design: rectangles on the grid, inclusive corners, painted in order.
DESIGN = []


def rect(x0, y0, x1, y1, c):
    DESIGN.append((x0, y0, x1, y1, c))


def terminal(x0, y0):
    # Case, screen and a stand; a prompt on the screen.
    rect(x0, y0, x0 + 11, y0 + 9, LGREY)
    rect(x0, y0, x0 + 11, y0, WHITE)
    rect(x0, y0, x0, y0 + 9, WHITE)
    rect(x0 + 11, y0, x0 + 11, y0 + 9, DGREY)
    rect(x0, y0 + 9, x0 + 11, y0 + 9, DGREY)
    rect(x0 + 2, y0 + 2, x0 + 9, y0 + 7, BLACK)
    rect(x0 + 3, y0 + 3, x0 + 3, y0 + 3, GREEN)
    rect(x0 + 4, y0 + 4, x0 + 4, y0 + 4, GREEN)
    rect(x0 + 3, y0 + 5, x0 + 3, y0 + 5, GREEN)
    rect(x0 + 5, y0 + 6, x0 + 7, y0 + 6, GREEN)
    rect(x0 + 4, y0 + 10, x0 + 7, y0 + 11, DGREY)
    rect(x0 + 2, y0 + 12, x0 + 9, y0 + 12, DGREY)


terminal(0, 2)
terminal(20, 18)

# The relay in the middle: a box the line passes through.
rect(12, 13, 19, 18, NAVY)
rect(13, 14, 18, 17, TEAL)
rect(15, 15, 16, 16, YELLOW)

# The line from the left terminal down into the relay and on to the right
# terminal, with arrow heads at both ends.
rect(6, 15, 6, 17, CYAN)
rect(6, 16, 11, 16, CYAN)
rect(20, 15, 25, 15, CYAN)
rect(25, 15, 25, 16, CYAN)
rect(24, 16, 26, 16, CYAN)
rect(25, 17, 25, 17, CYAN)
rect(5, 15, 7, 15, CYAN)
rect(6, 14, 6, 14, CYAN)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, colour_type, rows, extra=b""):
    raw = b"".join(b"\0" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
            + extra
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def palette_icon():
    """The 32 x 32 icon in palette colours, one grid cell per pixel."""
    px = [[CLEAR] * GRID for _ in range(GRID)]
    for x0, y0, x1, y1, c in DESIGN:
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                px[y][x] = c
    palette = b"".join(bytes(c) for c in PALETTE) + b"\0\0\0"
    alpha = b"\xff" * 16 + b"\0"
    return png(GRID, GRID, 3, px, chunk(b"PLTE", palette) + chunk(b"tRNS", alpha))


def overlap(a0, a1, b0, b1):
    return max(0.0, min(a1, b1) - max(a0, b0))


def rgba_icon(size):
    """The design at size x size pixels: each rectangle covers each pixel
    by the share of the pixel's area it overlaps, painted over what is
    below it."""
    scale = size / GRID
    # Premultiplied colour and coverage per pixel.
    pixels = [[[0.0, 0.0, 0.0, 0.0] for _ in range(size)] for _ in range(size)]
    for x0, y0, x1, y1, c in DESIGN:
        left, top, right, bottom = x0 * scale, y0 * scale, (x1 + 1) * scale, (y1 + 1) * scale
        colour = PALETTE[c]
        for y in range(int(top), min(size, int(bottom) + 1)):
            cover_y = overlap(top, bottom, y, y + 1)
            if cover_y <= 0:
                continue
            for x in range(int(left), min(size, int(right) + 1)):
                a = overlap(left, right, x, x + 1) * cover_y
                if a <= 0:
                    continue
                p = pixels[y][x]
                for i in range(3):
                    p[i] = colour[i] * a + p[i] * (1 - a)
                p[3] = a + p[3] * (1 - a)
    rows = []
    for line in pixels:
        row = []
        for r, g, b, a in line:
            if a <= 0:
                row += [0, 0, 0, 0]
            else:
                row += [min(255, round(v / a)) for v in (r, g, b)] + [round(a * 255)]
        rows.append(row)
    return png(size, size, 6, rows)


def svg_icon():
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             f'<svg xmlns="http://www.w3.org/2000/svg" width="{GRID}" height="{GRID}" '
             f'viewBox="0 0 {GRID} {GRID}" shape-rendering="crispEdges">']
    for x0, y0, x1, y1, c in DESIGN:
        r, g, b = PALETTE[c]
        lines.append(f'  <rect x="{x0}" y="{y0}" width="{x1 - x0 + 1}" height="{y1 - y0 + 1}" '
                     f'fill="#{r:02x}{g:02x}{b:02x}"/>')
    lines.append("</svg>")
    return ("\n".join(lines) + "\n").encode()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(os.path.join(out, "icons"), exist_ok=True)
    files = {"icon.png": palette_icon(), os.path.join("icons", "quorvane.svg"): svg_icon()}
    for size in SIZES:
        files[os.path.join("icons", f"quorvane-{size}.png")] = rgba_icon(size)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()
