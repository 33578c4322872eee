#!/usr/bin/python3
"""How often a batch killed with SIGKILL leaves a temporary file behind.

A kill cannot be caught, so whatever name a temporary file has at that
moment stays. Each run fades a few small pictures over outputs that are
there already, and is killed at a random moment of its run time; the figure
is the number of runs after which a name other than the outputs' is left.
Both ways of writing are measured: the default (no name until a file is
complete, then a name only for the moment of the rename) and named
temporary files (FILTER_HOST_NAMED_TEMPORARIES=1).

    bench/killed_batches.py [--kills 1000] [--size 512x384]
                            [--filter-host build/release/bin/filter-host]
"""

import argparse
import os
import random
import struct
import signal
import subprocess
import sys
import tempfile
import time

INPUTS = 8


def write_bmp(path, width, height, rng):
    """A 24-bit bottom-up BMP of random pixels."""
    stride = (width * 3 + 3) & ~3
    pixels = bytes(rng.getrandbits(8) for _ in range(min(stride * height, 1 << 16)))
    pixels = (pixels * (stride * height // len(pixels) + 1))[: stride * height]
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as file:
        file.write(header + info + pixels)


def make_inputs(filter_host, folder, width, height, rng):
    """Pictures of random pixels, every other one a PNG (faded once by
    filter-host from the BMP), so that both of its writing routes run."""
    inputs = []
    for i in range(INPUTS):
        bmp = os.path.join(folder, f"in{i}.bmp")
        write_bmp(bmp, width, height, rng)
        if i % 2 == 0:
            png = os.path.join(folder, f"in{i}.png")
            subprocess.run([filter_host, bmp, png], check=True)
            os.remove(bmp)
            bmp = png
        inputs.append(bmp)
    return inputs


def reset_outputs(out):
    for i in range(INPUTS):
        with open(os.path.join(out, f"in{i}.bmp"), "wb") as old:
            old.write(b"old")


def batch_seconds(command, environment, out):
    """The middle of a few whole runs' times."""
    times = []
    for _ in range(5):
        reset_outputs(out)
        started = time.monotonic()
        subprocess.run(command, env=environment, check=True, stdout=subprocess.DEVNULL)
        times.append(time.monotonic() - started)
    return sorted(times)[len(times) // 2]


def left_over(out):
    expected = {f"in{i}.bmp" for i in range(INPUTS)}
    return [name for name in os.listdir(out) if name not in expected]


def measure(filter_host, inputs, out, named, kills, rng):
    environment = dict(os.environ, FILTER_HOST_NAMED_TEMPORARIES="1" if named else "0")
    command = [filter_host, "--threads", "4", "-j", "4", "--format", "bmp", "-o", out] + inputs
    duration = batch_seconds(command, environment, out)
    killed = 0
    leaving = 0
    for _ in range(kills):
        reset_outputs(out)
        process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, duration))
        process.send_signal(signal.SIGKILL)
        if process.wait() == -signal.SIGKILL:
            killed += 1
        stray = left_over(out)
        if stray:
            leaving += 1
            for name in stray:
                os.remove(os.path.join(out, name))
    return killed, leaving, duration


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kills", type=int, default=1000)
    parser.add_argument("--filter-host", default="build/release/bin/filter-host")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size", default="512x384", help="WIDTHxHEIGHT of each of the pictures")
    arguments = parser.parse_args()
    rng = random.Random(arguments.seed)
    with tempfile.TemporaryDirectory() as folder:
        width, height = (int(side) for side in arguments.size.split("x"))
        inputs = make_inputs(arguments.filter_host, folder, width, height, rng)
        out = os.path.join(folder, "out")
        os.mkdir(out)
        for named in (False, True):
            killed, leaving, duration = measure(arguments.filter_host, inputs, out, named, arguments.kills, rng)
            mode = "named temporary files" if named else "default (unnamed until complete)"
            print(f"{INPUTS} pictures of {arguments.size}, {mode}: {leaving} of {arguments.kills} kills left a "
                  f"temporary file ({killed} of them landed before the batch ended; a whole batch takes "
                  f"{duration * 1000:.0f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
