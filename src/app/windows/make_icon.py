#!/usr/bin/env python3
"""Writes the Windows icon of Brevanto.exe from the app's largest PNG: one image for each size
Explorer, the Start menu and the taskbar ask for."""
import sys

from PIL import Image

SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256]


def main() -> int:
    if len(sys.argv) < 3:
        print("usage: make_icon.py OUT.ico SOURCE.png...", file=sys.stderr)
        return 2
    out, sources = sys.argv[1], sys.argv[2:]
    images = [Image.open(p) for p in sources]
    biggest = max(images, key=lambda im: im.width)
    biggest.convert("RGBA").save(out, format="ICO", sizes=[(s, s) for s in SIZES])
    return 0


if __name__ == "__main__":
    sys.exit(main())
