#include "png_unfilter.h"

#include <cstdlib>
#include <string>

#include "image.h"

namespace filter_host {
namespace {

// The format's predictor, as defined: the neighbour nearest to
// left + up - upLeft, ties to left, then up.
inline std::uint8_t PlainPaeth(int left, int up, int upLeft) {
    const int estimate = left + up - upLeft;
    const int fromLeft = std::abs(estimate - left);
    const int fromUp = std::abs(estimate - up);
    const int fromUpLeft = std::abs(estimate - upLeft);
    if (fromLeft <= fromUp && fromLeft <= fromUpLeft) {
        return static_cast<std::uint8_t>(left);
    }
    if (fromUp <= fromUpLeft) {
        return static_cast<std::uint8_t>(up);
    }
    return static_cast<std::uint8_t>(upLeft);
}

// The same without branches: on noisy rows the three-way choice is a coin
// toss that a branch predictor loses.
inline std::uint8_t FastPaeth(int left, int up, int upLeft) {
    const int fromLeft = std::abs(up - upLeft);
    const int fromUp = std::abs(left - upLeft);
    const int fromUpLeft = std::abs(left + up - 2 * upLeft);
    const int upOrUpLeft = fromUp <= fromUpLeft ? up : upLeft;
    const bool takeLeft = (fromLeft <= fromUp) & (fromLeft <= fromUpLeft);
    return static_cast<std::uint8_t>(takeLeft ? left : upOrUpLeft);
}

void CheckFilterTypes(const std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes) {
    for (std::size_t r = 0; r < rowCount; ++r) {
        const std::uint8_t filter = rows[r * (1 + rowBytes)];
        if (filter > 4) {
            throw ImageError("bad PNG: a row has an unknown filter type (" + std::to_string(filter) + ")");
        }
    }
}

// One row by the definitions: every neighbour outside the picture is 0.
void UnfilterRowPlainly(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
                        std::size_t bpp) {
    for (std::size_t i = 0; i < rowBytes; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        const int up = above != nullptr ? above[i] : 0;
        const int upLeft = above != nullptr && i >= bpp ? above[i - bpp] : 0;
        const int predicted = filter == 1 ? left : filter == 2 ? up : filter == 3 ? (left + up) / 2
                              : filter == 4 ? PlainPaeth(left, up, upLeft) : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + predicted);
    }
}

// One row; `above` is the undone row above, or null. Each filter's loop
// has its first pixel apart, so that the rest run without tests.
void UnfilterRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
                 std::size_t bpp) {
    const std::size_t lead = bpp < rowBytes ? bpp : rowBytes;
    switch (filter) {
    case 1:
        for (std::size_t i = bpp; i < rowBytes; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
        }
        return;
    case 2:
        if (above != nullptr) {
            for (std::size_t i = 0; i < rowBytes; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
            }
        }
        return;
    case 3:
        for (std::size_t i = 0; i < lead; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + (above != nullptr ? above[i] >> 1 : 0));
        }
        for (std::size_t i = lead; i < rowBytes; ++i) {
            const unsigned up = above != nullptr ? above[i] : 0;
            row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + up) >> 1));
        }
        return;
    case 4:
        if (above == nullptr) {
            // With no row above, the predictor is always the left byte.
            for (std::size_t i = bpp; i < rowBytes; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            }
            return;
        }
        for (std::size_t i = 0; i < lead; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
        }
        for (std::size_t i = lead; i < rowBytes; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + FastPaeth(row[i - bpp], above[i], above[i - bpp]));
        }
        return;
    default:
        return;
    }
}

template <bool kPlain>
void UnfilterRows(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bpp, bool continues) {
    CheckFilterTypes(rows, rowCount, rowBytes);
    const std::size_t stride = 1 + rowBytes;
    for (std::size_t r = 0; r < rowCount; ++r) {
        std::uint8_t* row = rows + r * stride;
        const std::uint8_t* above = r > 0 || continues ? row - stride + 1 : nullptr;
        if (kPlain) {
            UnfilterRowPlainly(row[0], row + 1, above, rowBytes, bpp);
        } else {
            UnfilterRow(row[0], row + 1, above, rowBytes, bpp);
        }
    }
}

}  // namespace

void UnfilterPngRows(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bytesPerPixel,
                     bool continues) {
    UnfilterRows<false>(rows, rowCount, rowBytes, bytesPerPixel, continues);
}

void UnfilterPngRowsPlainly(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes,
                            std::size_t bytesPerPixel) {
    UnfilterRows<true>(rows, rowCount, rowBytes, bytesPerPixel, false);
}

}  // namespace filter_host
