// Inflating a PNG's image data, whose size the header fixes in advance, by
// the fastest inflater the build has (ISA-L's igzip where it was found, zlib
// otherwise), a piece at a time as the reader asks for it, so that the rows
// inflated so far can be worked on while the rest inflate.
#ifndef IMAGING_PNG_INFLATE_H
#define IMAGING_PNG_INFLATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace filter_host {

enum class PngInflater { Zlib, Igzip };

// The inflaters this build has, the fastest first.
std::vector<PngInflater> AvailablePngInflaters();

// One IDAT chunk's data.
struct PngDataPiece {
    const std::uint8_t* data;
    std::size_t size;
};

// The zlib stream made of `pieces` (the IDAT chunks' data, in order), which
// must inflate to exactly `outSize` bytes. Every error is an ImageError: a
// damaged stream or a wrong Adler-32, a stream that ends early, one that
// holds more than `outSize` bytes or is followed by more data.
class PngImageDataStream {
public:
    PngImageDataStream(const std::vector<PngDataPiece>& pieces, std::size_t outSize, PngInflater inflater);
    ~PngImageDataStream();
    PngImageDataStream(const PngImageDataStream&) = delete;
    PngImageDataStream& operator=(const PngImageDataStream&) = delete;

    // The next `size` bytes, to `out`.
    void Read(std::uint8_t* out, std::size_t size);

    // Checks that the stream ends where the `outSize` bytes end, its
    // checksum good, and nothing after it. Call once they are all read.
    void Finish();

    class Backend;

private:
    std::unique_ptr<Backend> backend;
};

// All of it at once, into `out`.
void InflatePngImageData(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize,
                         PngInflater inflater);

inline void InflatePngImageData(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize) {
    InflatePngImageData(pieces, out, outSize, AvailablePngInflaters().front());
}

}  // namespace filter_host

#endif
