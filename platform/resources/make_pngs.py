#!/usr/bin/env python3
"""Writes the PNG files the platform's resources and its tests hold.

Run once after changing a picture below; the PNG files are committed. Each
picture is drawn from a few shapes on a transparent square, as RGBA.

Usage: platform/resources/make_pngs.py   (from anywhere)
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, pixel):
    """PNG bytes of an RGBA image; pixel(x, y) -> (r, g, b, a)."""
    rows = b"".join(
        b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


CLEAR = (0, 0, 0, 0)


def disc(colour, mark=None):
    """A 32x32 disc of a colour with an optional white mark (a set of cells)."""
    def pixel(x, y):
        if mark and (x // 4, y // 4) in mark:
            return (255, 255, 255, 255)
        dx, dy = x - 15.5, y - 15.5
        return colour + (255,) if dx * dx + dy * dy <= 15 * 15 else CLEAR
    return pixel


def window(x, y):
    """The application icon: a window with a title bar."""
    if 2 <= x <= 29 and 4 <= y <= 27:
        if y <= 8:
            return (40, 80, 160, 255)
        if x in (2, 29) or y == 27:
            return (40, 80, 160, 255)
        return (245, 245, 245, 255)
    return CLEAR


BANG = {(3, 1), (4, 1), (3, 2), (4, 2), (3, 3), (4, 3), (3, 5), (4, 5)}
CROSS = {(2, 2), (5, 2), (3, 3), (4, 3), (3, 4), (4, 4), (2, 5), (5, 5)}
QUERY = {(3, 1), (4, 1), (5, 2), (4, 3), (3, 4), (3, 6)}
INFO = {(3, 1), (4, 1), (3, 3), (4, 3), (3, 4), (4, 4), (3, 5), (4, 5)}

SYSTEM_ICONS = {
    "application.png": window,
    "error.png": disc((200, 30, 30), CROSS),
    "question.png": disc((30, 90, 200), QUERY),
    "warning.png": disc((230, 170, 0), BANG),
    "information.png": disc((30, 120, 220), INFO),
    "shield.png": disc((60, 140, 60), BANG),
}


def checker(a, b, size):
    return lambda x, y: a if ((x // size) + (y // size)) % 2 == 0 else b


TEST_IMAGES = {
    # The test program's and the test library's own pictures differ in size,
    # so a test tells whose resource it got.
    "program_icon.png": (16, 16, checker((255, 0, 0, 255), (255, 255, 255, 255), 4)),
    "library_icon.png": (24, 20, checker((0, 0, 255, 255), (255, 255, 255, 255), 4)),
    "library_bitmap.png": (8, 4, checker((0, 160, 0, 255), (0, 0, 0, 255), 2)),
}


def main():
    for name, picture in SYSTEM_ICONS.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(32, 32, picture))
    testdata = os.path.join(HERE, "..", "kernel", "testdata")
    for name, (w, h, picture) in TEST_IMAGES.items():
        with open(os.path.join(testdata, name), "wb") as f:
            f.write(png(w, h, picture))


if __name__ == "__main__":
    main()
