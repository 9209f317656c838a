#!/usr/bin/env python3
"""Draws the program's icon: two terminals with a relay arrow between
them, 32 x 32 pixels in the 16-colour palette, written as res/icon.png."""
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

W = H = 32
px = [[CLEAR] * W for _ in range(H)]


def rect(x0, y0, x1, y1, c):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            px[y][x] = c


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


raw = b"".join(b"\0" + bytes(row) for row in px)
palette = b"".join(bytes(c) for c in PALETTE) + b"\0\0\0"
alpha = b"\xff" * 16 + b"\0"
png = (b"\x89PNG\r\n\x1a\n"
       + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 3, 0, 0, 0))
       + chunk(b"PLTE", palette)
       + chunk(b"tRNS", alpha)
       + chunk(b"IDAT", zlib.compress(raw, 9))
       + chunk(b"IEND", b""))
out = sys.argv[1] if len(sys.argv) > 1 else "icon.png"
with open(out, "wb") as f:
    f.write(png)
