#include "png_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "image.h"

#if defined(FILTER_HOST_HAVE_IGZIP)
#include <isa-l/igzip_lib.h>
#endif

namespace filter_host {
namespace {

[[noreturn]] void ThrowDamagedImageData() {
    throw ImageError("bad PNG: the image data is damaged");
}

[[noreturn]] void ThrowImageDataEndsEarly() {
    throw ImageError("bad PNG: the image data ends before the picture does");
}

[[noreturn]] void ThrowTooMuchImageData() {
    throw ImageError("bad PNG: the image data holds more than the picture");
}

}  // namespace

class PngImageDataStream::Backend {
public:
    virtual ~Backend() = default;
    virtual void Read(std::uint8_t* out, std::size_t size) = 0;
    virtual void Finish(std::uint32_t callersAdler32) = 0;
};

namespace {

// zlib's stream header and trailer, around the deflate data.
constexpr std::size_t kHeaderBytes = 2;
constexpr std::size_t kTrailerBytes = 4;

// RFC 1950: deflate with a window of at most 32 KiB, the check bits right,
// and no preset dictionary, which a PNG's image data may never ask for.
bool IsPngZlibHeader(const std::uint8_t header[kHeaderBytes]) {
    constexpr unsigned kDeflate = 8;
    constexpr unsigned kLargestWindowCode = 7;
    constexpr unsigned kPresetDictionary = 0x20;
    const unsigned method = header[0] & 0x0Fu;
    const unsigned window = header[0] >> 4;
    return method == kDeflate && window <= kLargestWindowCode && (header[1] & kPresetDictionary) == 0 &&
           ((unsigned{header[0]} << 8) | header[1]) % 31 == 0;
}

// The pieces' bytes in order, handed out from where the last were taken.
class PieceCursor {
public:
    explicit PieceCursor(const std::vector<PngDataPiece>& dataPieces) : pieces(dataPieces) {}

    // The rest of the current piece, or of the next that has any, taken
    // whole; false when none is left.
    bool TakeRun(const std::uint8_t*& data, std::size_t& size) {
        while (next < pieces.size() && offset == pieces[next].size) {
            ++next;
            offset = 0;
        }
        if (next == pieces.size()) {
            return false;
        }
        data = pieces[next].data + offset;
        size = pieces[next].size - offset;
        ++next;
        offset = 0;
        return true;
    }

    // Up to `count` bytes into `into`; how many there were.
    std::size_t TakeBytes(std::uint8_t* into, std::size_t count) {
        std::size_t taken = 0;
        while (taken < count && next < pieces.size()) {
            if (offset == pieces[next].size) {
                ++next;
                offset = 0;
                continue;
            }
            into[taken++] = pieces[next].data[offset++];
        }
        return taken;
    }

    bool AnyLeft() {
        std::uint8_t ignored = 0;
        return TakeBytes(&ignored, 1) > 0;
    }

private:
    const std::vector<PngDataPiece>& pieces;
    std::size_t next = 0;
    std::size_t offset = 0;
};

// What streaming inflaters share: zlib's header and trailer around the raw
// deflate data that the engine inflates, the pieces fed in turn, output
// written into the caller's buffer, and one spare byte of room past its
// end, where a stream that holds too much shows itself.
template <typename Engine>
class StreamingBackend : public PngImageDataStream::Backend {
public:
    StreamingBackend(const std::vector<PngDataPiece>& dataPieces, std::size_t totalSize, PngChecksum checksum)
        : input(dataPieces), outSize(totalSize), checksummed(checksum == PngChecksum::ByStream) {}

    void Read(std::uint8_t* out, std::size_t size) override {
        ReadHeader();
        const std::size_t end = written + size;
        while (written < end) {
            const bool inputLeft = Feed();
            const std::size_t room = std::min<std::size_t>(end - written, kMaxStep);
            const std::size_t produced = engine.Step(out, room);
            if (checksummed) {
                adler = PngAdler32(adler, out, produced);
            }
            written += produced;
            out += produced;
            // An engine may hold input of its own, so it gets a step even
            // when the pieces are all given; one that then gives nothing
            // has nothing more.
            if ((engine.Ended() && written < outSize) || (!inputLeft && produced == 0)) {
                ThrowImageDataEndsEarly();
            }
        }
    }

    void Finish(std::uint32_t callersAdler32) override {
        ReadHeader();
        if (written != outSize) {
            ThrowImageDataEndsEarly();
        }
        std::uint8_t spare = 0;
        while (!engine.Ended()) {
            const bool inputLeft = Feed();
            if (engine.Step(&spare, 1) > 0) {
                ThrowTooMuchImageData();
            }
            if (!inputLeft && !engine.Ended()) {
                ThrowImageDataEndsEarly();
            }
        }
        std::uint8_t trailer[kTrailerBytes] = {};
        std::size_t trailerHad = engine.TakeUnused(trailer, kTrailerBytes);
        trailerHad += input.TakeBytes(trailer + trailerHad, kTrailerBytes - trailerHad);
        if (trailerHad < kTrailerBytes) {
            ThrowImageDataEndsEarly();
        }
        const std::uint32_t stored = std::uint32_t{trailer[0]} << 24 | std::uint32_t{trailer[1]} << 16 |
                                     std::uint32_t{trailer[2]} << 8 | trailer[3];
        if (stored != (checksummed ? adler : callersAdler32)) {
            ThrowDamagedImageData();
        }
        if (engine.UnusedInput() > 0 || input.AnyLeft()) {
            ThrowTooMuchImageData();
        }
    }

private:
    static constexpr std::size_t kMaxStep = std::size_t{1} << 30;

    void ReadHeader() {
        if (headerRead) {
            return;
        }
        std::uint8_t header[kHeaderBytes] = {};
        if (input.TakeBytes(header, kHeaderBytes) < kHeaderBytes) {
            ThrowImageDataEndsEarly();
        }
        if (!IsPngZlibHeader(header)) {
            ThrowDamagedImageData();
        }
        headerRead = true;
    }

    // Gives the engine the next piece when it has taken the last; true
    // while it has input to take.
    bool Feed() {
        while (engine.InputLeft() == 0) {
            const std::uint8_t* data = nullptr;
            std::size_t size = 0;
            if (!input.TakeRun(data, size)) {
                return false;
            }
            engine.Give(data, size);
        }
        return true;
    }

    PieceCursor input;
    std::size_t outSize;
    const bool checksummed;
    bool headerRead = false;
    std::uint32_t adler = 1;
    std::size_t written = 0;
    Engine engine;
};

// A piece longer than zlib or igzip can take in one go is split; zlib's
// counts are unsigned int, igzip's 32-bit.
constexpr std::size_t kMaxFeed = std::size_t{1} << 30;

// Raw deflate data, through zlib.
class ZlibEngine {
public:
    ZlibEngine() {
        constexpr int kRawDeflateOfWholeWindow = -15;
        if (inflateInit2(&stream, kRawDeflateOfWholeWindow) != Z_OK) {
            throw ImageError("cannot start the PNG decompressor");
        }
    }
    ~ZlibEngine() { inflateEnd(&stream); }
    ZlibEngine(const ZlibEngine&) = delete;
    ZlibEngine& operator=(const ZlibEngine&) = delete;

    void Give(const std::uint8_t* data, std::size_t size) {
        pending = data;
        pendingSize = size;
        Refill();
    }
    std::size_t InputLeft() const { return stream.avail_in + pendingSize; }
    std::size_t UnusedInput() const { return InputLeft(); }
    bool Ended() const { return ended; }

    // Once ended: up to `count` of the bytes given that were never part of
    // the deflate data.
    std::size_t TakeUnused(std::uint8_t* into, std::size_t count) {
        std::size_t taken = 0;
        while (taken < count && InputLeft() > 0) {
            Refill();
            into[taken++] = *stream.next_in++;
            --stream.avail_in;
        }
        return taken;
    }

    std::size_t Step(std::uint8_t* into, std::size_t room) {
        Refill();
        stream.next_out = into;
        stream.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            ended = true;
        } else if (result == Z_DATA_ERROR || result == Z_MEM_ERROR) {
            ThrowDamagedImageData();
        }
        return room - stream.avail_out;
    }

private:
    void Refill() {
        if (stream.avail_in == 0 && pendingSize > 0) {
            const std::size_t feed = std::min(pendingSize, kMaxFeed);
            stream.next_in = const_cast<Bytef*>(pending);  // zlib's type is not const but only reads
            stream.avail_in = static_cast<uInt>(feed);
            pending += feed;
            pendingSize -= feed;
        }
    }

    z_stream stream{};
    const std::uint8_t* pending = nullptr;
    std::size_t pendingSize = 0;
    bool ended = false;
};

#if defined(FILTER_HOST_HAVE_IGZIP)
// Raw deflate data, through igzip.
class IgzipEngine {
public:
    IgzipEngine() {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_DEFLATE;
    }

    void Give(const std::uint8_t* data, std::size_t size) {
        pending = data;
        pendingSize = size;
        Refill();
    }
    std::size_t InputLeft() const { return state.avail_in + pendingSize; }
    // igzip reads ahead into a bit buffer of its own; whole bytes left in
    // it once the data has ended were never part of the data.
    std::size_t UnusedInput() const { return InputLeft() + static_cast<std::size_t>(state.read_in_length) / 8; }
    bool Ended() const { return state.block_state == ISAL_BLOCK_FINISH; }

    // Once ended: up to `count` of the bytes given that were never part of
    // the deflate data, which starts on the byte after the data's last bit.
    std::size_t TakeUnused(std::uint8_t* into, std::size_t count) {
        const int partBits = state.read_in_length % 8;
        state.read_in >>= partBits;
        state.read_in_length -= partBits;
        std::size_t taken = 0;
        while (taken < count && state.read_in_length > 0) {
            into[taken++] = static_cast<std::uint8_t>(state.read_in);
            state.read_in >>= 8;
            state.read_in_length -= 8;
        }
        while (taken < count && InputLeft() > 0) {
            Refill();
            into[taken++] = *state.next_in++;
            --state.avail_in;
        }
        return taken;
    }

    std::size_t Step(std::uint8_t* into, std::size_t room) {
        Refill();
        state.next_out = into;
        state.avail_out = static_cast<std::uint32_t>(room);
        if (isal_inflate(&state) < 0) {
            ThrowDamagedImageData();
        }
        return room - state.avail_out;
    }

private:
    void Refill() {
        if (state.avail_in == 0 && pendingSize > 0) {
            const std::size_t feed = std::min(pendingSize, kMaxFeed);
            state.next_in = const_cast<std::uint8_t*>(pending);  // igzip only reads it
            state.avail_in = static_cast<std::uint32_t>(feed);
            pending += feed;
            pendingSize -= feed;
        }
    }

    inflate_state state{};
    const std::uint8_t* pending = nullptr;
    std::size_t pendingSize = 0;
};
#endif

std::unique_ptr<PngImageDataStream::Backend> BackendFor(PngInflater inflater, const std::vector<PngDataPiece>& pieces,
                                                        std::size_t outSize, PngChecksum checksum) {
    switch (inflater) {
#if defined(FILTER_HOST_HAVE_IGZIP)
    case PngInflater::Igzip:
        return std::make_unique<StreamingBackend<IgzipEngine>>(pieces, outSize, checksum);
#endif
    default:
        return std::make_unique<StreamingBackend<ZlibEngine>>(pieces, outSize, checksum);
    }
}

}  // namespace

std::uint32_t PngAdler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
#if defined(FILTER_HOST_HAVE_IGZIP)
    return isal_adler32(adler, data, size);
#else
    return static_cast<std::uint32_t>(adler32_z(adler, data, size));
#endif
}

std::uint32_t PngAdler32Combined(std::uint32_t first, std::uint32_t second, std::size_t secondSize) {
    return static_cast<std::uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

std::vector<PngInflater> AvailablePngInflaters() {
    std::vector<PngInflater> inflaters;
#if defined(FILTER_HOST_HAVE_IGZIP)
    inflaters.push_back(PngInflater::Igzip);
#endif
    inflaters.push_back(PngInflater::Zlib);
    return inflaters;
}

PngImageDataStream::PngImageDataStream(const std::vector<PngDataPiece>& pieces, std::size_t outSize,
                                       PngInflater inflater, PngChecksum checksum)
    : backend(BackendFor(inflater, pieces, outSize, checksum)) {}

PngImageDataStream::~PngImageDataStream() = default;

void PngImageDataStream::Read(std::uint8_t* out, std::size_t size) {
    backend->Read(out, size);
}

void PngImageDataStream::Finish(std::uint32_t adler32) {
    backend->Finish(adler32);
}

void InflatePngImageData(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize,
                         PngInflater inflater) {
    PngImageDataStream stream(pieces, outSize, inflater);
    stream.Read(out, outSize);
    stream.Finish();
}

}  // namespace filter_host
