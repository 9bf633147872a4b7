#!/usr/bin/env python3
"""Draws the photo overlay: an 800 x 800 RGBA PNG with a white frame, a small orange mark
in the lower right corner and a transparent middle. Standard library only.

    make_overlay.py OUTPUT.png
"""
import struct
import sys
import zlib

SIZE = 800
BORDER = 24


def pixel(x, y):
    if x < BORDER or y < BORDER or x >= SIZE - BORDER or y >= SIZE - BORDER:
        return (255, 255, 255, 255)
    cx, cy, r = SIZE - 90, SIZE - 90, 40
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if d2 <= r * r:
        return (255, 140, 0, 255 if d2 <= (r - 6) ** 2 else 160)
    return (0, 0, 0, 0)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
