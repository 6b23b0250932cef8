#!/usr/bin/env python3
"""Draws the widget bundle's two state images as small PNG files.

Uses only the standard library.  Run it from anywhere; it writes into Resources/
beside itself.  The files are committed, so this is needed only to change them.

- widget_icon_empty_tip.png: an "i" mark in a ring, shown beside the empty-state
  text; 22 x 22 pixels, scaled into its 11-point frame.
- widget_icon_locked_know.png: the rounded, translucent white pill behind the
  acknowledge button's title (105 x 29 points).
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, pixel):
    """PNG bytes (8-bit RGBA) of an image whose pixel(x, y) gives (r, g, b, a)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def empty_tip(size):
    c = (size - 1) / 2.0
    r = size * 0.46

    def pixel(x, y):
        d = math.hypot(x - c, y - c)
        white = (255, 255, 255, 204)
        if abs(d - r) < size * 0.07:
            return white
        # the dot and the stem of the "i"
        if abs(x - c) <= size * 0.07:
            if abs(y - (c - r * 0.5)) <= size * 0.07:
                return white
            if c - r * 0.15 <= y <= c + r * 0.6:
                return white
        return (0, 0, 0, 0)
    return pixel


def pill(width, height):
    radius = height / 2.0

    def pixel(x, y):
        cx = min(max(x + 0.5, radius), width - radius)
        d = math.hypot(x + 0.5 - cx, y + 0.5 - radius)
        if d <= radius - 1.5:
            return (255, 255, 255, 51)
        if d <= radius:
            return (255, 255, 255, 170)
        return (0, 0, 0, 0)
    return pixel


def write(name, data):
    path = os.path.join(HERE, "Resources", name)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    write("widget_icon_empty_tip.png", png(22, 22, empty_tip(22)))
    write("widget_icon_locked_know.png", png(105, 29, pill(105, 29)))
