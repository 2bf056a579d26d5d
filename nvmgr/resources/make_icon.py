#!/usr/bin/env python3
"""Writes note.png, the icon of the "Nivoras" property page (icon 148).

Run once after changing the picture; the PNG file is committed. A sheet of
note paper with a folded corner and three lines of writing, 32x32 RGBA.

Usage: nvmgr/resources/make_icon.py   (from anywhere)
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "resources"))
from make_pngs import png  # noqa: E402  (the platform's PNG writer)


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
