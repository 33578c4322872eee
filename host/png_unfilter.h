// Undoing PNG's row filters. Each filtered row is its filter's type byte and
// then the row's bytes; every byte depends only on the bytes to its left, above
// and above-left, so bands of columns can go as a wavefront: tile (r, c) of
// rows and columns needs only tiles (r - 1, c), (r, c - 1) and (r - 1, c - 1),
// and all tiles on one anti-diagonal run at once.
#ifndef HOST_PNG_UNFILTER_H
#define HOST_PNG_UNFILTER_H

#include <cstddef>
#include <cstdint>

#include "worker_pool.h"

namespace filter_host {

// Undoes the filters of `rowCount` rows laid one after another at `rows`,
// each 1 + rowBytes bytes, `bytesPerPixel` bytes to a pixel (1 for depths
// below 8), in place: each row's bytes end up as they were before
// filtering, its type byte untouched. The tiles run as tasks of `workers`
// (null: all on this thread). Throws ImageError on a type byte above 4,
// before it changes any row from that one on.
void UnfilterPngRows(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bytesPerPixel,
                     WorkerPool* workers);

// The same, one row after another from the left: the plain form that the
// tiled one is held to.
void UnfilterPngRowsInOrder(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes,
                            std::size_t bytesPerPixel);

}  // namespace filter_host

#endif
