#!/usr/bin/python3
"""The time filtermodules adds to a filter's Apply at 1920x1080.

Apply itself is called through ctypes on a buffer already in the filter's
layout (bottom row first, blue first, rows padded to 4 bytes), by the table
of the filter object as any host calls it; filtermodules is timed the ways a
program uses it. Prints the median of each over many runs.

    PYTHONPATH=build/release/bin bench/filtermodules_overhead.py [MODULE] [--width W --height H --runs N]
"""
import argparse
import ctypes
import statistics
import time

import numpy

import filtermodules

APPLY_SLOT = 1  # GetFilterId, Apply, ... (Linux tables)
ApplyFunction = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                                 ctypes.c_void_p, ctypes.c_int32)


def raw_apply(module_path):
    library = ctypes.CDLL(module_path)
    library.CreateInstance.restype = ctypes.c_void_p
    filter_object = library.CreateInstance()
    table = ctypes.cast(filter_object, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p))).contents
    apply = ApplyFunction(table[APPLY_SLOT])
    return lambda width, height, source, target: apply(filter_object, width, height, source, target, 0), library


def median_seconds(work, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("module", nargs="?", default=None)
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--runs", type=int, default=200)
    arguments = parser.parse_args()
    width, height, runs = arguments.width, arguments.height, arguments.runs

    module = filtermodules.load(arguments.module)
    fade = module.create()
    apply, _library = raw_apply(module.path)
    stride = (width * 24 + 31) // 32 * 4
    bitmap = (ctypes.c_uint8 * (stride * height))()
    ctypes.memset(bitmap, 128, len(bitmap))
    other_bitmap = (ctypes.c_uint8 * (stride * height))()

    picture = numpy.random.default_rng(1).integers(0, 256, (height, width, 3), dtype=numpy.uint8)
    out = numpy.empty_like(picture)
    in_place = picture.copy()
    blue_first = numpy.ascontiguousarray(picture[..., ::-1])

    apply_alone = median_seconds(lambda: apply(width, height, bitmap, bitmap), runs)
    apply_apart = median_seconds(lambda: apply(width, height, bitmap, other_bitmap), runs)
    cases = [
        ("apply(picture)  (a new array)", lambda: fade.apply(picture)),
        ("apply(picture, out)", lambda: fade.apply(picture, out)),
        ("apply(picture, picture)  (in place)", lambda: fade.apply(in_place, in_place)),
        ("apply(picture, out, order='BGR')", lambda: fade.apply(blue_first, out, order="BGR")),
    ]
    print(f"{module.path}, {width}x{height}, median of {runs} runs")
    print(f"  {'Apply alone, in place':40s} {apply_alone * 1e3:8.3f} ms")
    print(f"  {'Apply alone, into another buffer':40s} {apply_apart * 1e3:8.3f} ms")
    for name, work in cases:
        seconds = median_seconds(work, runs)
        print(f"  {name:40s} {seconds * 1e3:8.3f} ms  (+{(seconds - apply_alone) * 1e3:.3f} ms: "
              f"+{(seconds - apply_alone) / apply_alone * 100:.0f}% beside Apply in place, "
              f"+{(seconds - apply_apart) / apply_apart * 100:.0f}% beside Apply into another buffer)")


if __name__ == "__main__":
    main()
