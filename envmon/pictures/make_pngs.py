#!/usr/bin/python3
"""Converts the built pictures (build/envmon/pictures/*.bmp) into the enlarged PNG files that the
README shows (docs/pictures/). Usage: make_pngs.py BMP_DIR PNG_DIR"""
import pathlib
import sys

from PIL import Image


def scale_of(image):
    """Small icons are shown three times their size, the logo twice, pixels kept sharp."""
    return 2 if image.width > 32 else 3


def main():
    bmp_dir, png_dir = map(pathlib.Path, sys.argv[1:3])
    png_dir.mkdir(parents=True, exist_ok=True)
    for bmp in sorted(bmp_dir.glob("*.bmp")):
        with Image.open(bmp) as image:
            k = scale_of(image)
            big = image.convert("RGB").resize((image.width * k, image.height * k), Image.NEAREST)
            # No time stamp or other varying chunk: the same pictures give the same files.
            big.save(png_dir / (bmp.stem + ".png"), optimize=True)


if __name__ == "__main__":
    main()
