// Inflating a PNG's image data, whose size the header fixes in advance: into
// a buffer of exactly that size, in one call, by the fastest inflater the
// build has (libdeflate where it was found, zlib otherwise).
#ifndef HOST_PNG_INFLATE_H
#define HOST_PNG_INFLATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace filter_host {

enum class PngInflater { Zlib, Libdeflate };

// The inflaters this build has, the fastest first.
std::vector<PngInflater> AvailablePngInflaters();

// Inflates the zlib stream made of `pieces` (the IDAT chunks' data, in order)
// into exactly `outSize` bytes at `out`, checking its Adler-32. Throws
// ImageError when the stream is damaged, ends early, holds more than
// `outSize` bytes, or is followed by more data.
struct PngDataPiece {
    const std::uint8_t* data;
    std::size_t size;
};
void InflatePngImageData(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize,
                         PngInflater inflater);

inline void InflatePngImageData(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize) {
    InflatePngImageData(pieces, out, outSize, AvailablePngInflaters().front());
}

}  // namespace filter_host

#endif
