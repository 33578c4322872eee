#!/usr/bin/python3
"""Fades every picture of a folder with a filter module on a Dask cluster.

    fade_folder_dask.py IN_DIR OUT_DIR [--scheduler ADDRESS] [--workers N] [--module PATH]

Each PNG, JPEG and BMP file of IN_DIR is faded into OUT_DIR under its own
name and in its own format, with the pixels filter-host writes for it. By
default the work runs on a local cluster of worker processes, one a core
(--workers); --scheduler ADDRESS (e.g. tcp://10.0.0.5:8786) hands it to a
running cluster instead. Every worker loads the module once, when it joins.
An output is written to a temporary file beside it and renamed into place
when complete, so a failure never leaves a partial file. On a terminal,
stderr shows a progress bar; the summary names every file that failed, and
the exit status is 1 when any did.
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy
import png
from distributed import Client, LocalCluster, as_completed, get_worker
from distributed.diagnostics.plugin import WorkerPlugin
from PIL import Image

import filtermodules

PLUGIN_NAME = "filter-module"
FORMATS = {".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG", ".bmp": "BMP"}
# filter-host's defaults: JPEG quality 92, 4:4:4 from quality 90 up.
JPEG_OPTIONS = {"quality": 92, "subsampling": 0}


class FilterOnEveryWorker(WorkerPlugin):
    """Gives each worker one filter object of the module, made when it joins."""

    def __init__(self, module_path):
        self.module_path = module_path
        self.filter = None

    def setup(self, worker):
        self.filter = filtermodules.load(self.module_path).create()


def is_16_bit_png(source):
    """Pillow keeps only the high byte of 16-bit colour; these go to PyPNG,
    which keeps all sixteen bits."""
    with open(source, "rb") as file:
        start = file.read(25)
    return start[:8] == b"\x89PNG\r\n\x1a\n" and start[12:16] == b"IHDR" and start[24] == 16


def read_16_bit_png(source):
    """The picture as 8-bit RGB, each sample rounded from 16 bits as
    filter-host rounds it (to the nearest of v / 257), any alpha dropped;
    and whether it is gray."""
    width, height, rows, info = png.Reader(filename=str(source)).read()
    samples = numpy.vstack([numpy.asarray(row, dtype=numpy.uint32) for row in rows])
    samples = samples.reshape(height, width, info["planes"])
    gray = info["greyscale"]
    colour = samples[..., :1].repeat(3, axis=2) if gray else samples[..., :3]
    return numpy.ascontiguousarray(((colour + 128) // 257).astype(numpy.uint8)), gray


def read_picture(source):
    """The picture as 8-bit RGB, as filter-host hands it to the module (an
    alpha channel dropped, gray repeated in each channel), and whether it is
    gray."""
    if is_16_bit_png(source):
        return read_16_bit_png(source)
    with Image.open(source) as image:
        image.load()
        return numpy.asarray(image.convert("RGB")), image.mode in ("1", "L", "LA", "I;16", "I;16B", "I")


def output_image(faded, gray_input):
    """A gray input whose result is gray stays gray, as filter-host writes it."""
    if gray_input and (faded[..., 0] == faded[..., 1]).all() and (faded[..., 0] == faded[..., 2]).all():
        return Image.fromarray(numpy.ascontiguousarray(faded[..., 0]), "L")
    return Image.fromarray(faded, "RGB")


def write_atomically(image, target, image_format):
    handle, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as file:
            image.save(file, format=image_format, **(JPEG_OPTIONS if image_format == "JPEG" else {}))
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def fade_file(source, target):
    """Runs on a worker: fades one file. Returns None, or why it failed."""
    try:
        fade = get_worker().plugins[PLUGIN_NAME].filter
        picture, gray_input = read_picture(source)
        faded = fade.apply(picture)
        write_atomically(output_image(faded, gray_input), Path(target), FORMATS[Path(target).suffix.lower()])
        return None
    except Exception as error:  # every failure is reported for its file, and the others go on
        return f"{type(error).__name__}: {error}"


def pictures_in(folder):
    return sorted(path for path in Path(folder).iterdir() if path.is_file() and path.suffix.lower() in FORMATS)


def show_progress(done, total):
    if sys.stderr.isatty():
        width = 40
        filled = width * done // max(total, 1)
        sys.stderr.write(f"\r[{'#' * filled}{' ' * (width - filled)}] {done}/{total}")
        if done == total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def fade_all(client, sources, out_dir):
    """Fades every file on the cluster; returns {file name: why it failed}."""
    futures = {client.submit(fade_file, str(source), str(out_dir / source.name), pure=False): source.name
               for source in sources}
    failures = {}
    show_progress(0, len(futures))
    for done, future in enumerate(as_completed(futures), start=1):
        try:
            reason = future.result()
        except Exception as error:  # a worker that died with its task
            reason = f"{type(error).__name__}: {error}"
        if reason is not None:
            failures[futures[future]] = reason
        show_progress(done, len(futures))
    return failures


def connect(arguments):
    if arguments.scheduler:
        return Client(arguments.scheduler), None
    cluster = LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    return Client(cluster), cluster


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("in_dir", metavar="IN_DIR")
    parser.add_argument("out_dir", metavar="OUT_DIR")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="worker processes of the local cluster")
    parser.add_argument("--module", metavar="PATH", help="the filter module (default: the installed oval fade)")
    arguments = parser.parse_args()

    # A filter is made here first, so that a bad module is reported once,
    # before any worker starts.
    try:
        filtermodules.load(arguments.module).create()
    except (OSError, filtermodules.ModuleError) as error:
        print(f"fade_folder_dask: {error}", file=sys.stderr)
        return 1
    try:
        sources = pictures_in(arguments.in_dir)
        out_dir = Path(arguments.out_dir)
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print(f"fade_folder_dask: {error}", file=sys.stderr)
        return 1

    client, cluster = connect(arguments)
    try:
        client.register_worker_plugin(FilterOnEveryWorker(arguments.module), name=PLUGIN_NAME)
        failures = fade_all(client, sources, out_dir)
        workers = len(client.scheduler_info()["workers"])
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    for name, reason in sorted(failures.items()):
        print(f"fade_folder_dask: {name}: {reason}", file=sys.stderr)
    print(f"{len(sources) - len(failures)} of {len(sources)} files faded on {workers} workers, "
          f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
