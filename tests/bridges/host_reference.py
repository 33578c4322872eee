"""What filter-host makes of a picture: the reference every bridge is held to.

Pictures are NumPy arrays of shape (height, width, 3), uint8, red first, top
row first. They go to filter-host as PNG files written by Pillow, and its
output comes back decoded by Pillow, so the comparison is of pixels alone.
"""
import os
import subprocess
from pathlib import Path

import numpy
from PIL import Image

FILTER_HOST = os.environ["FILTER_HOST"]
OVAL_FADE_MODULE = os.environ["OVAL_FADE_MODULE"]
PROBE_MODULE = os.environ["PROBE_MODULE"]

# Widths of every remainder modulo 4 (the rows' padding) and heights odd and
# even, down to a single pixel.
SIZES = [(1, 1), (1, 2), (2, 1), (3, 5), (4, 4), (5, 7), (2, 6), (17, 33), (101, 64), (30, 1), (1, 31)]


def random_picture(height, width, seed):
    return numpy.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=numpy.uint8)


def read_picture(path):
    with Image.open(path) as image:
        return numpy.asarray(image.convert("RGB"))


def write_picture(picture, path):
    Image.fromarray(picture, "RGB").save(path)


def faded_file_by_host(source, target, module):
    subprocess.run([FILTER_HOST, "--module", str(module), str(source), str(target)], check=True)


def faded_by_host(picture, module, folder):
    folder = Path(folder)
    source = folder / "host-input.png"
    target = folder / "host-output.png"
    write_picture(picture, source)
    faded_file_by_host(source, target, module)
    return read_picture(target)
