/*
 * Reverses the row filters in place, in one buffer that holds each row's type byte and data
 * together. Both entry points first look at every type byte, so an unknown one throws while the
 * buffer is still unchanged. They then pass rectangles of rows and columns to UnfilterTile, which
 * goes down the rows and leaves each row's bytes to UnfilterSpan. Concurrent tasks share the
 * buffer with no lock here: the order of the batches alone makes sure a tile reads finished bytes.
 */
#include "png_unfilter.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "image.h"

namespace filter_host {
namespace {

// Tiles smaller than this are not worth a task of their own.
constexpr std::size_t kMinBandBytes = 1024;
constexpr std::size_t kTileRows = 64;

// Picks the neighbour nearest to left + up - upLeft; each distance is simplified, so left's is |up
// - upLeft|. For left 10, up 20, upLeft 12 the estimate is 18 and the distances are 8, 2 and 6, so
// up wins. Ties go to left, then up, and changing that order would decode wrong bytes.
inline std::uint8_t PaethPredictor(int left, int up, int upLeft) {
    const int towardsLeft = std::abs(up - upLeft);
    const int towardsUp = std::abs(left - upLeft);
    const int towardsUpLeft = std::abs(left + up - 2 * upLeft);
    if (towardsLeft <= towardsUp && towardsLeft <= towardsUpLeft) {
        return static_cast<std::uint8_t>(left);
    }
    return static_cast<std::uint8_t>(towardsUp <= towardsUpLeft ? up : upLeft);
}

// Bytes [begin, end) of one row, whose bytes left of `begin` are already
// unfiltered; `above` is the unfiltered row above (null for the first row).
void UnfilterSpan(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t begin,
                  std::size_t end, std::size_t bpp) {
    switch (filter) {
    case 0:
        return;
    case 1:
        // The first pixel has no left neighbour and stays as it is; starting at bpp also keeps i -
        // bpp from wrapping below zero.
        for (std::size_t i = std::max(begin, bpp); i < end; ++i) {
            row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
        }
        return;
    case 2:
        if (above != nullptr) {
            for (std::size_t i = begin; i < end; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
            }
        }
        return;
    case 3:
        for (std::size_t i = begin; i < end; ++i) {
            const unsigned left = i >= bpp ? row[i - bpp] : 0;
            const unsigned up = above != nullptr ? above[i] : 0;
            // The sum needs more than 8 bits: 200 and 100 average to 150, but a sum cut to a byte
            // would give 22. Only the final result wraps modulo 256.
            row[i] = static_cast<std::uint8_t>(row[i] + ((left + up) >> 1));
        }
        return;
    default:
        for (std::size_t i = begin; i < end; ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0;
            const int up = above != nullptr ? above[i] : 0;
            const int upLeft = above != nullptr && i >= bpp ? above[i - bpp] : 0;
            row[i] = static_cast<std::uint8_t>(row[i] + PaethPredictor(left, up, upLeft));
        }
        return;
    }
}

// UnfilterSpan takes any type above 3 as Paeth, so larger values must be refused here.
void CheckFilterTypes(const std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes) {
    for (std::size_t r = 0; r < rowCount; ++r) {
        const std::uint8_t filter = rows[r * (1 + rowBytes)];
        if (filter > 4) {
            throw ImageError("bad PNG: row " + std::to_string(r) + " has an unknown filter type (" +
                             std::to_string(filter) + ")");
        }
    }
}

void UnfilterTile(std::uint8_t* rows, std::size_t firstRow, std::size_t endRow, std::size_t begin, std::size_t end,
                  std::size_t rowBytes, std::size_t bpp) {
    const std::size_t stride = 1 + rowBytes;
    for (std::size_t r = firstRow; r < endRow; ++r) {
        std::uint8_t* row = rows + r * stride;
        // Tests the row's number in the whole image, so a lower tile still reads the last row of
        // the tile above it. The + 1 skips that row's type byte.
        const std::uint8_t* above = r > 0 ? row - stride + 1 : nullptr;
        UnfilterSpan(row[0], row + 1, above, begin, end, bpp);
    }
}

}  // namespace

void UnfilterPngRowsInOrder(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes,
                            std::size_t bytesPerPixel) {
    CheckFilterTypes(rows, rowCount, rowBytes);
    UnfilterTile(rows, 0, rowCount, 0, rowBytes, rowBytes, bytesPerPixel);
}

void UnfilterPngRows(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bytesPerPixel,
                     WorkerPool* workers) {
    CheckFilterTypes(rows, rowCount, rowBytes);
    const std::size_t threads = workers != nullptr ? workers->ThreadCount() : 1;
    // With 8 threads and 6000-byte rows this gives 5 bands, of 1200 bytes each.
    const std::size_t bands = std::min(threads, std::max<std::size_t>(1, rowBytes / kMinBandBytes));
    if (bands <= 1 || rowCount < 2 * kTileRows) {
        UnfilterTile(rows, 0, rowCount, 0, rowBytes, rowBytes, bytesPerPixel);
        return;
    }
    const std::size_t bandBytes = (rowBytes + bands - 1) / bands;
    const std::size_t tileRows = (rowCount + kTileRows - 1) / kTileRows;
    // One batch per anti-diagonal: every tile on it has its three neighbours
    // done by the batches before.
    for (std::size_t diagonal = 0; diagonal < tileRows + bands - 1; ++diagonal) {
        TaskBatch batch(workers);
        // Skips bands whose tile would lie below the last row: with 3 tile rows and 5 bands,
        // diagonal 4 starts at band 2 and holds tiles 2, 1 and 0.
        const std::size_t firstBand = diagonal >= tileRows ? diagonal - tileRows + 1 : 0;
        for (std::size_t band = firstBand; band < bands && band <= diagonal; ++band) {
            const std::size_t tile = diagonal - band;
            batch.Add([=] {
                const std::size_t firstRow = tile * kTileRows;
                UnfilterTile(rows, firstRow, std::min(rowCount, firstRow + kTileRows), band * bandBytes,
                             std::min(rowBytes, (band + 1) * bandBytes), rowBytes, bytesPerPixel);
            });
        }
        // The next diagonal reads bytes these tasks write, so it must not start earlier.
        batch.WaitForAll();
    }
}

}  // namespace filter_host
