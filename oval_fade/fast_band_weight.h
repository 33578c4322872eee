// The band weight without a library sine: a polynomial whose error is proved
// far below the rounding step, and the library sine only where the polynomial
// cannot decide the rounding.
//
// Why the result equals BandWeight(m) exactly:
//   The angle x = (m - 0.75) * K lies in [0, 1.5707961] (m in [0.75, 1]).
//   SinePolynomial is the Taylor series of sin up to x^15. For 0 <= x <= pi/2
//   its terms x^(2k+1)/(2k+1)! alternate in sign and shrink (x^2 < 6), so the
//   truncation error is below the first omitted term:
//     (pi/2)^17 / 17! < 6.1e-12.
//   Evaluation: 19 operations on values below 40 (x^8 < 37.1; the products
//   with it are below 1e-6), each off by at most one unit in the last place
//   in any rounding mode, and seven coefficients rounded to double: together
//   below 1e-13.
//   The library sine is within a few units in the last place (< 1e-15).
//   So |polynomial - std::sin| < 6.3e-12, and after the exact scaling by
//   65536 the two scaled values differ by less than 4.1e-7 < kTieMargin
//   (2^-20 = 9.5e-7). Rounding to the nearest integer can only tell them apart
//   when a tie k + 0.5 lies between them, i.e. when the polynomial's scaled
//   value is within kTieMargin of k + 0.5; there the weight is recomputed with
//   std::sin. Elsewhere both round to the same integer, ties-to-even included,
//   since neither is a tie.
// The scaled value is never negative (every factor is), so truncation is the
// floor, and its fraction is exact (Sterbenz); nothing depends on the
// floating-point rounding mode beyond what BandWeight itself does.
#ifndef OVAL_FADE_FAST_BAND_WEIGHT_H
#define OVAL_FADE_FAST_BAND_WEIGHT_H

#include <cmath>
#include <cstdint>

#include "oval_geometry.h"

namespace oval_fade {

// Coefficients of x^3, x^5, ..., x^15 in the Taylor series of sin.
constexpr double kSineCoefficients[7] = {
    -1.0 / 6.0,          1.0 / 120.0,          -1.0 / 5040.0,          1.0 / 362880.0,
    -1.0 / 39916800.0,   1.0 / 6227020800.0,   -1.0 / 1307674368000.0,
};

// Scaled values this close to a rounding tie are decided by std::sin.
constexpr double kTieMargin = 0x1p-20;

// The angle of the band weight for distance m, exactly as BandWeight forms it.
inline double BandAngle(double m) {
    return (m - kKeptLimit) * static_cast<double>(kAngleScale);
}

// The tail is evaluated in Estrin's scheme (pairs, then pairs of pairs) so that
// its latency is about half of Horner's; vector kernels repeat these steps.
inline double SinePolynomial(double x) {
    const double* c = kSineCoefficients;
    const double y = x * x;
    const double y2 = y * y;
    const double y4 = y2 * y2;
    const double low = (c[0] + c[1] * y) + (c[2] + c[3] * y) * y2;
    const double high = (c[4] + c[5] * y) + c[6] * y2;
    const double tail = low + high * y4;
    return x + x * (tail * y);
}

// Rounds a scaled polynomial value to the weight, or returns false when it
// lies so close to a tie that only std::sin can decide.
inline bool RoundUnlessNearTie(double scaled, std::int32_t& weight) {
    const auto whole = static_cast<std::int32_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);
    if (std::fabs(fraction - 0.5) <= kTieMargin) {
        return false;
    }
    weight = whole + (fraction > 0.5 ? 1 : 0);
    return true;
}

// BandWeight(m), computed with the polynomial where it decides the rounding.
inline std::int32_t FastBandWeight(double m) {
    std::int32_t weight = 0;
    if (RoundUnlessNearTie(SinePolynomial(BandAngle(m)) * kFullWeight, weight)) {
        return weight;
    }
    return BandWeight(m);
}

}  // namespace oval_fade

#endif
