// The arithmetic of the oval fade, one step at a time, with the exact
// precision of each step. Squares are taken in 64-bit integers so that every
// size whose buffers fit in memory gives the value the formulas define.
#ifndef OVAL_FADE_OVAL_GEOMETRY_H
#define OVAL_FADE_OVAL_GEOMETRY_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace oval_fade {

// Pixels whose normalised squared distance from the centre is below this are
// kept as they are.
constexpr double kKeptLimit = 0.75;
// Pixels beyond this distance (the inscribed ellipse) turn white.
constexpr double kWhiteLimit = 1.0;
// Scales the distance into the band to an angle of just under pi/2. The value
// is a float on purpose: its rounding is part of the result.
constexpr float kAngleScale = 6.283184f;
// Weights are 16-bit fractions: 0 keeps a byte, 65536 turns it white.
constexpr std::int32_t kFullWeight = 65536;

// dy^2 / hh^2, computed in double and rounded to float once per row.
inline double RowTerm(std::int64_t dy, std::int64_t halfHeight) {
    const double quotient = static_cast<double>(dy * dy) / static_cast<double>(halfHeight * halfHeight);
    return static_cast<double>(static_cast<float>(quotient));
}

// hw^2, rounded to float.
inline double ColumnDivisor(std::int64_t halfWidth) {
    return static_cast<double>(static_cast<float>(halfWidth * halfWidth));
}

// The normalised squared distance m = dx^2 / hw^2 + dy^2 / hh^2; 1 on the
// inscribed ellipse.
inline double NormalisedDistance(std::int64_t dx, double columnDivisor, double rowTerm) {
    return static_cast<double>(dx * dx) / columnDivisor + rowTerm;
}

// Rounds to the nearest integer, ties to even, whatever rounding mode the
// host process has set. `value` lies in [0, kFullWeight].
inline std::int32_t RoundHalfToEven(double value) {
    const double whole = std::floor(value);
    const double fraction = value - whole;  // exact: both lie in one binade
    auto rounded = static_cast<std::int32_t>(whole);
    if (fraction > 0.5 || (fraction == 0.5 && (rounded & 1) != 0)) {
        ++rounded;
    }
    return rounded;
}

// The weight towards white for a distance m in [kKeptLimit, kWhiteLimit]:
// sin((m - 0.75) * K) as a 16-bit fraction.
inline std::int32_t BandWeight(double m) {
    const double angle = (m - kKeptLimit) * static_cast<double>(kAngleScale);
    return RoundHalfToEven(std::sin(angle) * kFullWeight);
}

// p + ((255 - p) * w) >> 16: moves a byte towards 255 by the weight w.
inline std::uint8_t BlendTowardsWhite(std::uint8_t p, std::int32_t weight) {
    return static_cast<std::uint8_t>(p + (((255 - p) * weight) >> 16));
}

}  // namespace oval_fade

#endif
