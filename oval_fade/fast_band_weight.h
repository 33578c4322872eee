// The band weight without a library sine: a polynomial whose error is proved
// far below the rounding step, and the library sine only where the polynomial
// cannot decide the rounding.
//
// Why the result equals BandWeight(m) exactly:
//   Kernels may form m with a reciprocal of the column divisor in place of
//   the division (dx^2 * (1 / hw^2) + dy term): two more roundings of values
//   below 1, so the m they use is within 1e-15 of the exact one, and the angle
//   x = (m - 0.75) * K within 7e-15 of BandAngle(m) (the subtraction is exact,
//   Sterbenz). They may also form the angle in one step as
//   dx^2 * (K / hw^2) + (dy term - 0.75) * K: four roundings of values below
//   6.3 (the product dx^2 * (K / hw^2) stays below 6.3 * 1.3), within 1e-14
//   of BandAngle(m). Since |sin'| <= 1 the sine moves by no more than that.
//   The angle lies in [-1e-14, 1.5707961 + 1e-14] (m in [0.75, 1]).
//   ScaledSine is 65536 times S(x) = x * P(x^2), the odd polynomial of degree
//   9 with the least largest error against sin on [0, 1.5707962], with its
//   coefficients rounded to double. For those doubles
//     |S(x) - sin(x)| < 3.37e-9 for |x| <= 1.5707962
//   (S and sin are odd): scripts/sine_error_bound.py samples the error in
//   exact arithmetic and bounds it between the samples through its second
//   derivative.
//   Scaling the coefficients by 65536 is exact (a power of two), so ScaledSine
//   computes, with the same roundings, exactly 65536 times the unscaled
//   evaluation: 7 operations on values below 2.5 (x^2, four steps of Horner's
//   scheme in x^2 with or without fused multiply-adds, the product with x),
//   each off by at most one unit in the last place in any rounding mode, and
//   none of them magnified more than 40 times by the later steps: together
//   below 1e-13.
//   The library sine is within a few units in the last place (< 1e-15).
//   So |polynomial - std::sin| < 3.371e-9, and scaled by 65536 the two values
//   differ by less than 2.21e-4 < kTieMargin (2^-12 = 2.44e-4). Rounding to
//   the nearest integer can only tell them apart when a tie k + 0.5 lies
//   between them, i.e. when the polynomial's scaled value is within
//   kTieMargin of k + 0.5; there the weight is recomputed with std::sin,
//   about one weight in two thousand. Elsewhere both round to the same
//   integer, ties-to-even included, since neither is a tie.
// A scaled value may be a hair below 0 (an angle a hair below 0): its floor
// is then -1 and its fraction far above 0.5, so it still rounds to 0. The
// fraction is exact (Sterbenz); nothing depends on the floating-point rounding
// mode beyond what BandWeight itself does.
#ifndef OVAL_FADE_FAST_BAND_WEIGHT_H
#define OVAL_FADE_FAST_BAND_WEIGHT_H

#include <cmath>
#include <cstdint>

#include "oval_geometry.h"

namespace oval_fade {

// S(x) = x * P(x^2), the odd polynomial of degree 9 nearest sin on
// [0, 1.5707962] in the largest error (3.34e-9): the coefficients of y^4,
// y^3, ..., y^0 in P, rounded to double and then times kFullWeight (which is
// exact); highest first as Horner's scheme takes them.
constexpr int kSineCoefficientCount = 5;
constexpr double kScaledSineCoefficients[kSineCoefficientCount] = {
    0x1.5bb0820d3cc29p-19 * kFullWeight, -0x1.9f4142ae4a446p-13 * kFullWeight, 0x1.110d6e1c8c33ep-7 * kFullWeight,
    -0x1.55553bc9fb9b5p-3 * kFullWeight, 0x1.ffffff36e8a5cp-1 * kFullWeight,
};

// Scaled values this close to a rounding tie are decided by std::sin.
constexpr double kTieMargin = 0x1p-12;

// The angle of the band weight for distance m, exactly as BandWeight forms it.
inline double BandAngle(double m) {
    return (m - kKeptLimit) * static_cast<double>(kAngleScale);
}

// kFullWeight * sin(x) as x * P(x^2); vector kernels repeat these steps.
inline double ScaledSine(double x) {
    const double y = x * x;
    double p = kScaledSineCoefficients[0];
    for (int i = 1; i < kSineCoefficientCount; ++i) {
        p = p * y + kScaledSineCoefficients[i];
    }
    return x * p;
}

// Rounds a scaled polynomial value to the weight, or returns false when it
// lies so close to a tie that only std::sin can decide.
inline bool RoundUnlessNearTie(double scaled, std::int32_t& weight) {
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (std::fabs(fraction - 0.5) <= kTieMargin) {
        return false;
    }
    weight = static_cast<std::int32_t>(whole) + (fraction > 0.5 ? 1 : 0);
    return true;
}

// BandWeight(m), computed with the polynomial where it decides the rounding.
inline std::int32_t FastBandWeight(double m) {
    std::int32_t weight = 0;
    if (RoundUnlessNearTie(ScaledSine(BandAngle(m)), weight)) {
        return weight;
    }
    return BandWeight(m);
}

}  // namespace oval_fade

#endif
