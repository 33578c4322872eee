/*
 * Undoes the PNG row filters in place, by two separate routes that share only the check of the
 * type bytes. The fast route treats a full row as one band from 0 to rowBytes and picks a loop per
 * filter. The plain route works out all three neighbours for each byte and then chooses among
 * them. Both go down the rows in order, because a row is predicted from the finished bytes of the
 * row above.
 */
#include "png_unfilter.h"

#include <algorithm>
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
    // The estimate cancels out of each distance: left + up - upLeft - left is just up - upLeft.
    // With left 10, up 20 and upLeft 12 the distances are 8, 2 and 6, so up is chosen, as in
    // PlainPaeth.
    const int fromLeft = std::abs(up - upLeft);
    const int fromUp = std::abs(left - upLeft);
    const int fromUpLeft = std::abs(left + up - 2 * upLeft);
    const int upOrUpLeft = fromUp <= fromUpLeft ? up : upLeft;
    // The single & evaluates both comparisons with no short-circuit jump; <= keeps the tie order
    // of left, then up.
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
        // The average is taken in int, so 255 + 255 gives 255 and does not wrap before the
        // halving.
        const int predicted = filter == 1 ? left : filter == 2 ? up : filter == 3 ? (left + up) / 2
                              : filter == 4 ? PlainPaeth(left, up, upLeft) : 0;
        // The cast keeps the sum modulo 256, as the filters require: 200 + 100 becomes 44.
        row[i] = static_cast<std::uint8_t>(row[i] + predicted);
    }
}

// Bytes [from, to) of one row whose bytes before `from` are undone; `above`
// is the undone row above, or null. Each filter's loop has the row's first
// pixel apart, so that the rest run without tests.
void UnfilterRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t from,
                 std::size_t to, std::size_t bpp) {
    // Splits the band into bytes with no pixel to their left, [from, lead), and the others, [rest,
    // to). With bpp 4, the band [0, 12) splits at 4, while for [8, 12) the first loop is empty and
    // the second starts at 8.
    const std::size_t lead = std::min(bpp, to);
    const std::size_t rest = std::max(from, lead);
    switch (filter) {
    case 1:
        // The first pixel has 0 to its left, so its bytes are already right and are skipped.
        for (std::size_t i = std::max(from, bpp); i < to; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
        }
        return;
    case 2:
        if (above != nullptr) {
            for (std::size_t i = from; i < to; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
            }
        }
        return;
    case 3:
        for (std::size_t i = from; i < lead; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + (above != nullptr ? above[i] >> 1 : 0));
        }
        for (std::size_t i = rest; i < to; ++i) {
            const unsigned up = above != nullptr ? above[i] : 0;
            row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + up) >> 1));
        }
        return;
    case 4:
        if (above == nullptr) {
            // With no row above, the predictor is always the left byte.
            for (std::size_t i = std::max(from, bpp); i < to; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            }
            return;
        }
        // With left and upLeft both 0 the estimate equals up, so the Paeth predictor is the byte
        // above.
        for (std::size_t i = from; i < lead; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
        }
        for (std::size_t i = rest; i < to; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + FastPaeth(row[i - bpp], above[i], above[i - bpp]));
        }
        return;
    default:
        return;
    }
}

void UnfilterRowsPlainly(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bpp) {
    CheckFilterTypes(rows, rowCount, rowBytes);
    const std::size_t stride = 1 + rowBytes;
    for (std::size_t r = 0; r < rowCount; ++r) {
        std::uint8_t* row = rows + r * stride;
        // A stride counts the type byte, so stepping back by it and adding 1 gives the first data
        // byte of the row above.
        UnfilterRowPlainly(row[0], row + 1, r > 0 ? row - stride + 1 : nullptr, rowBytes, bpp);
    }
}

}  // namespace

void UnfilterPngRows(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bytesPerPixel,
                     bool continues) {
    UnfilterPngRowSpans(rows, rowCount, rowBytes, bytesPerPixel, continues, 0, rowBytes);
}

void UnfilterPngRowSpans(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bytesPerPixel,
                         bool continues, std::size_t from, std::size_t to) {
    if (from == 0) {
        CheckFilterTypes(rows, rowCount, rowBytes);
    }
    // Keeps a band from running into the next row's type byte; a band that is then empty changes
    // nothing.
    to = std::min(to, rowBytes);
    const std::size_t stride = 1 + rowBytes;
    for (std::size_t r = 0; r < rowCount; ++r) {
        std::uint8_t* row = rows + r * stride;
        // With `continues`, the first row reads one stride before `rows`, so that row must lie
        // directly in front in the same buffer.
        const std::uint8_t* above = r > 0 || continues ? row - stride + 1 : nullptr;
        UnfilterRow(row[0], row + 1, above, from, to, bytesPerPixel);
    }
}

void UnfilterPngRowsPlainly(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes,
                            std::size_t bytesPerPixel) {
    UnfilterRowsPlainly(rows, rowCount, rowBytes, bytesPerPixel);
}

}  // namespace filter_host
