#!/usr/bin/env python3
"""Draws the demo scenario's device pictures and command icons as small PNG files.

Uses only the standard library.  Run it from anywhere; it writes pictures/ and
icons/ beside itself.  The files are committed, so this is needed only to change
them.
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


def disc(size, colour, inner=None, ring=None):
    c = (size - 1) / 2.0
    r = size * 0.45

    def pixel(x, y):
        d = math.hypot(x - c, y - c)
        if ring and abs(d - r * ring[0]) < size * 0.05:
            return ring[1] + (255,)
        if inner and d < r * inner[0]:
            return inner[1] + (255,)
        if d < r:
            return colour + (255,)
        return (0, 0, 0, 0)
    return pixel


def bars(size, colour, count):
    def pixel(x, y):
        width = size // (2 * count + 1)
        slot = x // width
        if slot % 2 == 1 and slot < 2 * count and y > size - (slot + 1) * size // (2 * count + 1) - 4:
            return colour + (255,)
        return (0, 0, 0, 0)
    return pixel


def write(folder, name, data):
    path = os.path.join(HERE, folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


PICTURES = {
    "lamp.png": disc(64, (250, 200, 60), inner=(0.45, (255, 240, 180))),
    "plug.png": disc(64, (90, 160, 230), inner=(0.25, (30, 60, 110))),
    "fan.png": disc(64, (120, 200, 160), ring=(0.6, (40, 110, 80))),
    "purifier.png": disc(64, (200, 210, 220), ring=(0.7, (120, 130, 150))),
    "strip.png": bars(64, (230, 120, 200), 4),
    "newplug.png": disc(64, (160, 160, 160), inner=(0.25, (80, 80, 80))),
}

ICONS = {
    "power_on_open.png": disc(32, (80, 200, 120)),
    "power_off_open.png": disc(32, (210, 80, 80)),
    "toggle_open.png": disc(32, (240, 240, 240), inner=(0.5, (90, 90, 90))),
    "bright_low_open.png": bars(32, (250, 220, 120), 2),
    "bright_high_open.png": bars(32, (250, 220, 120), 4),
    "speed_low_open.png": disc(32, (120, 200, 240), ring=(0.5, (250, 250, 250))),
    "speed_high_open.png": disc(32, (40, 120, 220), ring=(0.5, (250, 250, 250))),
}

if __name__ == "__main__":
    for name, pixel in PICTURES.items():
        write("pictures", name, png(64, 64, pixel))
    for name, pixel in ICONS.items():
        write("icons", name, png(32, 32, pixel))
