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
    virtual void Finish() = 0;
};

namespace {

// What streaming inflaters share: the pieces fed in turn, output written
// into the caller's buffer, and one spare byte of room past its end, where
// a stream that holds too much shows itself.
template <typename Engine>
class StreamingBackend : public PngImageDataStream::Backend {
public:
    StreamingBackend(const std::vector<PngDataPiece>& dataPieces, std::size_t totalSize)
        : pieces(dataPieces), outSize(totalSize) {}

    void Read(std::uint8_t* out, std::size_t size) override {
        const std::size_t end = written + size;
        while (written < end) {
            const bool inputLeft = Feed();
            const std::size_t room = std::min<std::size_t>(end - written, kMaxStep);
            const std::size_t produced = engine.Step(out, room);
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

    void Finish() override {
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
        if (engine.UnusedInput() > 0) {
            ThrowTooMuchImageData();
        }
        for (std::size_t p = next; p < pieces.size(); ++p) {
            if (pieces[p].size > 0) {
                ThrowTooMuchImageData();
            }
        }
    }

private:
    static constexpr std::size_t kMaxStep = std::size_t{1} << 30;

    // Gives the engine the next piece when it has taken the last; true
    // while it has input to take.
    bool Feed() {
        while (engine.InputLeft() == 0) {
            if (next == pieces.size()) {
                return false;
            }
            const PngDataPiece& piece = pieces[next++];
            if (piece.size > 0) {
                engine.Give(piece.data, piece.size);
            }
        }
        return true;
    }

    const std::vector<PngDataPiece>& pieces;
    std::size_t outSize;
    std::size_t written = 0;
    std::size_t next = 0;
    Engine engine;
};

// A piece longer than zlib or igzip can take in one go is split; zlib's
// counts are unsigned int, igzip's 32-bit.
constexpr std::size_t kMaxFeed = std::size_t{1} << 30;

class ZlibEngine {
public:
    ZlibEngine() {
        if (inflateInit(&stream) != Z_OK) {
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

    std::size_t Step(std::uint8_t* into, std::size_t room) {
        Refill();
        stream.next_out = into;
        stream.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            ended = true;
        } else if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR) {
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
class IgzipEngine {
public:
    IgzipEngine() {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_ZLIB;
    }

    void Give(const std::uint8_t* data, std::size_t size) {
        pending = data;
        pendingSize = size;
        Refill();
    }
    std::size_t InputLeft() const { return state.avail_in + pendingSize; }
    // igzip reads ahead into a bit buffer of its own; whole bytes left in
    // it once the stream has ended were never part of the stream.
    std::size_t UnusedInput() const { return InputLeft() + static_cast<std::size_t>(state.read_in_length) / 8; }
    bool Ended() const { return state.block_state == ISAL_BLOCK_FINISH; }

    std::size_t Step(std::uint8_t* into, std::size_t room) {
        Refill();
        state.next_out = into;
        state.avail_out = static_cast<std::uint32_t>(room);
        // A PNG's stream may not ask for a preset dictionary; igzip would
        // go on without one.
        const int result = isal_inflate(&state);
        if (result < 0 || result == ISAL_NEED_DICT) {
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
                                                        std::size_t outSize) {
    switch (inflater) {
#if defined(FILTER_HOST_HAVE_IGZIP)
    case PngInflater::Igzip:
        return std::make_unique<StreamingBackend<IgzipEngine>>(pieces, outSize);
#endif
    default:
        return std::make_unique<StreamingBackend<ZlibEngine>>(pieces, outSize);
    }
}

}  // namespace

std::vector<PngInflater> AvailablePngInflaters() {
    std::vector<PngInflater> inflaters;
#if defined(FILTER_HOST_HAVE_IGZIP)
    inflaters.push_back(PngInflater::Igzip);
#endif
    inflaters.push_back(PngInflater::Zlib);
    return inflaters;
}

PngImageDataStream::PngImageDataStream(const std::vector<PngDataPiece>& pieces, std::size_t outSize,
                                       PngInflater inflater)
    : backend(BackendFor(inflater, pieces, outSize)) {}

PngImageDataStream::~PngImageDataStream() = default;

void PngImageDataStream::Read(std::uint8_t* out, std::size_t size) {
    backend->Read(out, size);
}

void PngImageDataStream::Finish() {
    backend->Finish();
}

void InflatePngImageData(const std::vector<PngDataPiece>& pieces, std::uint8_t* out, std::size_t outSize,
                         PngInflater inflater) {
    PngImageDataStream stream(pieces, outSize, inflater);
    stream.Read(out, outSize);
    stream.Finish();
}

}  // namespace filter_host
