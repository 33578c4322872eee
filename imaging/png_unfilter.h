// Undoing PNG's row filters. Each filtered row is its filter's type byte and
// then the row's bytes; each byte is predicted from the bytes to its left,
// above and above-left, so rows are undone in order, each after the one
// above it.
#ifndef IMAGING_PNG_UNFILTER_H
#define IMAGING_PNG_UNFILTER_H

#include <cstddef>
#include <cstdint>

namespace filter_host {

// Undoes the filters of `rowCount` rows laid one after another at `rows`,
// each 1 + rowBytes bytes, `bytesPerPixel` bytes to a pixel (1 for depths
// below 8), in place: each row's bytes end up as they were before
// filtering, its type byte untouched. With `continues`, the row before
// `rows` (its bytes already undone) is the row above the first; otherwise
// the first row has none. Throws ImageError on a type byte above 4, before
// it changes any row.
void UnfilterPngRows(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bytesPerPixel,
                     bool continues = false);

// The same for bytes [from, to) of each row alone, every row's bytes
// before `from` already undone: a band of columns, so that bands can follow
// each other across threads, each a block of rows behind the one to its
// left. Only the band from 0 checks the type bytes (and throws on a bad one
// before it changes any row); the others leave a row of a bad type as it is.
void UnfilterPngRowSpans(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes, std::size_t bytesPerPixel,
                         bool continues, std::size_t from, std::size_t to);

// The same by the format's definitions, byte by byte: the plain form that
// the fast one is held to.
void UnfilterPngRowsPlainly(std::uint8_t* rows, std::size_t rowCount, std::size_t rowBytes,
                            std::size_t bytesPerPixel);

}  // namespace filter_host

#endif
