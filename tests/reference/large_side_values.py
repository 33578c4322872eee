#!/usr/bin/env python3
"""Prints the table of faded bytes that the test
FadeExactness.ReferenceAgreesWithValuesWorkedOutApart holds the reference and
the module to, for pictures whose squared half-sides
exceed 2^24 or 2^31.

Each value is worked out here from the definition alone: Python's floats are
IEEE doubles, the float roundings go through struct, and the sine is taken to
200 bits with mpmath, so none of it shares code or arithmetic with the C++.
For each pixel the script also works out the weight that the unrounded
squares (x87 excess precision) give instead, and picks the darkest source
byte whose faded value tells the two apart.

Needs Python 3 with mpmath.
"""
import struct

import mpmath

mpmath.mp.prec = 200


def to_float(value):
    return struct.unpack("f", struct.pack("f", value))[0]


K = to_float(6.283184)


def weight_of(arg):
    return int(mpmath.nint(mpmath.sin(arg) * 65536))


def rounded_weight(width, height, x, y):
    hw, hh = width // 2, height // 2
    dx, dy = x - hw, y - hh
    v = to_float((dy * dy) / (hh * hh))
    a = to_float(float(hw * hw))
    m = (dx * dx) / a + v
    assert 0.75 <= m <= 1.0
    return weight_of(mpmath.mpf((m - 0.75) * K))


def unrounded_weight(width, height, x, y):
    hw, hh = width // 2, height // 2
    dx, dy = x - hw, y - hh
    m = mpmath.mpf(dx * dx) / (hw * hw) + mpmath.mpf(dy * dy) / (hh * hh)
    return weight_of((m - mpmath.mpf(0.75)) * K)


def faded(source, weight):
    return (source + (((255 - source) * weight) >> 16)) & 0xFF


PIXELS = [  # width, height, x, y: band pixels where the two weights differ
    (92682, 3, 2664, 1),
    (92682, 3, 504, 1),
    (8195, 3, 42, 1),
    (8195, 3, 254, 1),
    (3, 92682, 1, 1360),
    (3, 20001, 1, 934),
    (3, 200001, 1, 989),
]

for width, height, x, y in PIXELS:
    right, wrong = rounded_weight(width, height, x, y), unrounded_weight(width, height, x, y)
    source = next(p for p in range(256) if faded(p, right) != faded(p, wrong))
    print(f"{{{width}, {height}, {x}, {y}, {right}, {source}, {faded(source, right)}}},"
          f"  // unrounded: weight {wrong}, byte {faded(source, wrong)}")
