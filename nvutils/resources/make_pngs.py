#!/usr/bin/env python3
"""Writes the PNG files of the dialog hook's resources.

Run once after changing a picture below; the PNG files are committed.

Usage: nvutils/resources/make_pngs.py   (from anywhere)
"""
import os
import sys

sys.dont_write_bytecode = True  # leave nothing in the platform's folder

HERE = os.path.dirname(os.path.abspath(__file__))
# The PNG writer of the platform's own pictures.
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "resources"))
from make_pngs import png  # noqa: E402


def note(x, y):
    """Icon 103: a yellow note sheet with three lines of writing."""
    if 3 <= x <= 12 and 1 <= y <= 14:
        if x in (3, 12) or y in (1, 14):
            return (120, 100, 20, 255)
        if y in (5, 8, 11) and 5 <= x <= 10:
            return (60, 60, 60, 255)
        return (255, 236, 120, 255)
    return (0, 0, 0, 0)


def mark(x, y):
    """Icon 105: the mark of a file that has a note, a small sheet corner."""
    if x + y >= 16 and x <= 14 and y <= 14:
        return (230, 170, 0, 255)
    return (0, 0, 0, 0)


def background(x, y):
    """Bitmap 110: the note window's paper, ruled every 16 pixels."""
    if y >= 36 and y % 16 == 0:
        return (200, 210, 235, 255)
    return (252, 248, 226, 255)


def main():
    for name, size, pixel in (("note.png", (16, 16), note), ("mark.png", (16, 16), mark),
                              ("paper.png", (200, 338), background)):
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(png(size[0], size[1], pixel))


if __name__ == "__main__":
    main()
