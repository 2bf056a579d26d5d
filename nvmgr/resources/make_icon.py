#!/usr/bin/env python3
"""Writes note.png, the icon of the "Nivoras" property page (icon 148).

Run once after changing the picture; the PNG file is committed. A sheet of
note paper with a folded corner and three lines of writing, 32x32 RGBA.

Usage: nvmgr/resources/make_icon.py   (from anywhere)
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, pixel):
    rows = b"".join(
        b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def note(x, y):
    if not (5 <= x <= 26 and 2 <= y <= 29):
        return (0, 0, 0, 0)
    if x + (29 - y) > 47:  # the folded corner, bottom right
        return (0, 0, 0, 0) if x + (29 - y) > 49 else (150, 130, 40, 255)
    if x in (5, 26) or y in (2, 29):
        return (120, 100, 20, 255)
    if y in (9, 14, 19) and 9 <= x <= 22:
        return (40, 60, 140, 255)
    return (255, 236, 130, 255)


with open(os.path.join(HERE, "note.png"), "wb") as out:
    out.write(png(32, 32, note))
