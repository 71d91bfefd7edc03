"""Opens each picture written into an images folder with PIL and checks it against the table the
script relies on: name, pixel size, 8-bit palette, byte count and the size its header states.
With a second folder, also checks that the README's enlarged PNG files show the same pixels.
Usage: check_pictures.py IMAGES_DIR [PNG_DIR]"""
import pathlib
import sys

from PIL import Image

TABLE = [
    ("qv_logo.bmp", 150, 50, 8678),
    ("btn_back.bmp", 24, 24, 1654),
    ("btn_killproc.bmp", 24, 24, 1654),
    ("btn_refresh.bmp", 24, 24, 1654),
    ("btn_switchto.bmp", 24, 24, 1654),
] + [(name + ".bmp", 16, 16, 1334) for name in (
    "config", "exit_app", "module", "process", "property", "strshr", "sysinfo", "thread",
    "virusscan", "window", "regviewer", "onlineupd")]


def check(images, pngs):
    failures = []
    found = sorted(p.name for p in images.iterdir())
    if found != sorted(name for name, *_ in TABLE):
        failures.append(f"folder holds {found}")
    for name, width, height, size in TABLE:
        path = images / name
        data = path.read_bytes()
        stated = int.from_bytes(data[2:6], "little")
        if len(data) != size or stated != size:
            failures.append(f"{name}: {len(data)} bytes, header states {stated}, expected {size}")
        with Image.open(path) as image:
            image.load()  # decodes every pixel
            if image.format != "BMP" or image.mode != "P" or image.size != (width, height):
                failures.append(f"{name}: {image.format} {image.mode} {image.size}")
                continue
            if len(image.getcolors()) < 3:
                failures.append(f"{name}: fewer than three colours")
            if pngs:
                with Image.open(pngs / (path.stem + ".png")) as shown:
                    scale = shown.width // width
                    small = shown.convert("RGB").resize((width, height), Image.NEAREST,
                                                        reducing_gap=None) if scale else None
                    if (shown.size != (width * scale, height * scale) or
                            small.tobytes() != image.convert("RGB").tobytes()):
                        failures.append(f"{name}: the README's picture is out of date")
    for failure in failures:
        print(failure, file=sys.stderr)
    return not failures


if __name__ == "__main__":
    pngs = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
    sys.exit(0 if check(pathlib.Path(sys.argv[1]), pngs) else 1)
