#!/usr/bin/env python3
"""Bounds |x * P(x^2) - sin(x)| over [0, X] for the coefficients of
oval_fade/fast_band_weight.h, in exact arithmetic on the doubles themselves.

The error e(x) is sampled on a grid of step h in 30-digit arithmetic; between
two samples e differs from the line through them by at most h^2 / 8 * M2,
where M2 >= |e''| on [0, X] is taken from the coefficients' magnitudes. The
printed bound is the largest sample plus that term.

Needs mpmath (Debian: python3-mpmath). Run: python3 scripts/sine_error_bound.py
"""
import mpmath as mp

# Coefficients of x, x^3, ..., x^9, unscaled (the header scales them by 65536,
# which is exact).
COEFFICIENTS = [float.fromhex(c) for c in (
    "0x1.ffffff36e8a5cp-1", "-0x1.55553bc9fb9b5p-3", "0x1.110d6e1c8c33ep-7",
    "-0x1.9f4142ae4a446p-13", "0x1.5bb0820d3cc29p-19")]
# Just above the largest angle the band reaches, 0.25 * 6.283184f plus 1e-14.
X = mp.mpf("1.5707962")
SAMPLES = 200000


def error(c, x):
    return sum(ck * x ** (2 * k + 1) for k, ck in enumerate(c)) - mp.sin(x)


def main():
    mp.mp.dps = 30
    c = [mp.mpf(v) for v in COEFFICIENTS]
    h = X / SAMPLES
    largest = max(abs(error(c, h * i)) for i in range(SAMPLES + 1))
    # |e''| <= sum |c_k| (2k+1)(2k) X^(2k-1) + |sin''|.
    m2 = sum(abs(ck) * (2 * k + 1) * (2 * k) * X ** (2 * k - 1) for k, ck in enumerate(c) if k > 0) + 1
    bound = largest + h * h / 8 * m2
    print("largest sampled error", mp.nstr(largest, 6))
    print("bound on [0, X]      ", mp.nstr(bound, 6))
    print("scaled by 65536      ", mp.nstr(bound * 65536, 6))


if __name__ == "__main__":
    main()
