#!/usr/bin/env python3
"""Writes the PNG files of the notes folder's icons and list images.

Run once after changing a picture below; the PNG files are committed. Each
picture is a few shapes on a transparent 16x16 square, as RGBA.

Usage: nvspc/resources/make_pngs.py   (from anywhere)
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The PNG writer of the platform's own resources.
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "resources"))
from make_pngs import png as png_of_size  # noqa: E402

SIZE = 16
CLEAR = (0, 0, 0, 0)


def png(pixel):
    return png_of_size(SIZE, SIZE, pixel)


def box(x0, y0, x1, y1, colour):
    return lambda x, y: colour if x0 <= x <= x1 and y0 <= y <= y1 else None


def picture(*shapes):
    def pixel(x, y):
        for shape in shapes:
            c = shape(x, y)
            if c is not None:
                return c
        return CLEAR
    return pixel


GREY = (96, 96, 96, 255)
WHITE = (250, 250, 250, 255)
YELLOW = (236, 196, 64, 255)
BLUE = (48, 96, 200, 255)
RED = (200, 40, 40, 255)
GREEN = (40, 160, 80, 255)

PICTURES = {
    # item icons and the folder's own icon
    "disk.png": picture(box(2, 10, 13, 11, GREEN), box(1, 5, 14, 12, GREY)),
    "nivora.png": picture(box(4, 4, 11, 5, GREY), box(4, 7, 11, 8, GREY), box(2, 1, 13, 14, YELLOW)),
    "folder.png": picture(box(1, 3, 6, 4, YELLOW), box(1, 5, 14, 13, YELLOW)),
    "main.png": picture(box(5, 6, 12, 7, GREY), box(1, 3, 6, 4, BLUE), box(1, 5, 14, 13, BLUE)),
    # the list's images: file, folder, missing item, local drives, removable drive
    "file.png": picture(box(3, 1, 12, 14, WHITE)),
    "missing.png": picture(box(7, 2, 8, 13, RED), box(3, 1, 12, 14, WHITE)),
    "local.png": picture(box(1, 5, 14, 12, GREY)),
    "removable.png": picture(box(10, 9, 12, 10, GREEN), box(3, 4, 12, 12, GREY)),
}

if __name__ == "__main__":
    for name, pixel in PICTURES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(pixel))
