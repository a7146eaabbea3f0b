#!/usr/bin/env python3
"""Draws the program icon in the larger sizes of the desktop's icon theme.

The drawing is the program's own (ui/resources/make_images.py), so the menu entry shows
the same key card as the window; 16, 32 and 48 pixels are installed from ui/resources.
Run it again after changing the drawing; the PNGs are committed.
"""
import os
import sys

sys.dont_write_bytecode = True  # no cache folder left in ui/resources

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ui", "resources"))

import make_images  # noqa: E402


def main():
    for size in (64, 128, 256):
        make_images.program_icon(size).save(os.path.join(HERE, "icons", f"program-{size}.png"))


if __name__ == "__main__":
    main()
