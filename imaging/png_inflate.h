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

// Who works out the Adler-32 of the inflated bytes, which the stream's own
// must equal: the stream as it inflates, or its caller, who may then do it
// on other threads while the stream inflates on.
enum class PngChecksum { ByStream, ByCaller };

// The Adler-32 of `size` bytes at `data` following bytes whose Adler-32 is
// `adler` (1 for none), by the fastest code the build has.
std::uint32_t PngAdler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size);
// The Adler-32 of bytes whose first part has `first` and whose second part,
// `secondSize` bytes long (under 2 GiB), has `second`.
std::uint32_t PngAdler32Combined(std::uint32_t first, std::uint32_t second, std::size_t secondSize);

// The zlib stream made of `pieces` (the IDAT chunks' data, in order), which
// must inflate to exactly `outSize` bytes. Every error is an ImageError: a
// damaged stream (its header not zlib's deflate, or asking for a preset
// dictionary, which PNG never allows) or a wrong Adler-32, a stream that
// ends early, one that holds more than `outSize` bytes or is followed by
// more data.
class PngImageDataStream {
public:
    PngImageDataStream(const std::vector<PngDataPiece>& pieces, std::size_t outSize, PngInflater inflater,
                       PngChecksum checksum = PngChecksum::ByStream);
    ~PngImageDataStream();
    PngImageDataStream(const PngImageDataStream&) = delete;
    PngImageDataStream& operator=(const PngImageDataStream&) = delete;

    // The next `size` bytes, to `out`.
    void Read(std::uint8_t* out, std::size_t size);

    // Checks that the stream ends where the `outSize` bytes end, its
    // checksum good, and nothing after it. Call once they are all read;
    // with PngChecksum::ByCaller, `adler32` is the Adler-32 of all of them.
    void Finish(std::uint32_t adler32 = 1);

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
