// Apply, or the engine over one path's kernels, on arbitrary sizes and
// contents, held byte for byte to the reference, out of place and in place.
// Each buffer is a heap block of exactly the bytes the layout lets Apply
// touch, so AddressSanitizer reports any read or write past the last pixel of
// the last row; the row padding inside the block is compared too, so touching
// it shows as a mismatch.
//
// Input: bytes 0-1 the width and 2-3 the height, 16-bit signed little-endian;
// byte 4 the mode (1 null source, 2 null destination, anything else both
// buffers; it is also passed as the ignored `extra`); byte 5 the way in
// (bits 0-1: 0 Apply, 1 the portable path, 2 SSE2, 3 AVX2, where this
// processor runs it and otherwise portable; bit 2: the streamed walk
// whatever the size); then the bytes of the source buffer, padding included,
// repeated when short. Pictures of more than kByteBudget bytes lose rows until
// they fit, so wide pictures have few rows and tall ones few columns.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fade_engine.h"
#include "fade_paths.h"
#include "fuzz_target.h"
#include "oval_fade_filter.h"
#include "oval_fade_reference.h"

namespace {

constexpr std::size_t kHeaderBytes = 6;
// Enough for rows whose band is longer than one slice of weights (a width
// above about 26000 at five rows) and for many blocks of the streamed walk
// (a few columns of 20000 rows), while small pictures still run thousands of
// times a second.
constexpr std::size_t kByteBudget = std::size_t{512} << 10;

enum class Mode : std::uint8_t { Buffers = 0, NullSource = 1, NullDestination = 2 };

// Sides are signed: zero and negative sizes come up as often as positive ones.
std::int32_t SideFromBytes(const std::uint8_t* bytes) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
}

// The height of at most kByteBudget bytes of rows; a row alone is never more.
std::int32_t HeightWithinBudget(std::int32_t width, std::int32_t height) {
    if (reference::TouchedBytes(width, height) <= kByteBudget) {
        return height;
    }
    return static_cast<std::int32_t>((kByteBudget - 3 * static_cast<std::size_t>(width)) / RowStride(width) + 1);
}

Mode ModeFromByte(std::uint8_t byte) {
    return byte == 1 || byte == 2 ? static_cast<Mode>(byte) : Mode::Buffers;
}

// A heap block of exactly `size` bytes; never null, even when empty.
class ExactBuffer {
public:
    explicit ExactBuffer(std::size_t bytes) : size(bytes), data(new std::uint8_t[bytes]) {}
    ExactBuffer(const ExactBuffer& other) : ExactBuffer(other.size) {
        std::copy(other.Begin(), other.End(), Begin());
    }
    ExactBuffer& operator=(const ExactBuffer&) = delete;

    std::uint8_t* Begin() const { return data.get(); }
    std::uint8_t* End() const { return data.get() + size; }
    bool operator==(const ExactBuffer& other) const { return std::equal(Begin(), End(), other.Begin(), other.End()); }

private:
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

// The effect as a host calls it, or the engine over a path's kernels.
class Effect {
public:
    explicit Effect(std::uint8_t way)
        : kernels(KernelsOf(way)), streamingBytes((way & 4) != 0 ? 0 : oval_fade::kStreamingBytes) {}

    std::int32_t Apply(std::int32_t width, std::int32_t height, const std::uint8_t* src, std::uint8_t* dst,
                       std::int32_t extra) const {
        if (kernels == nullptr) {
            return filter.Apply(width, height, src, dst, extra);
        }
        // What Apply checks before it reaches the engine.
        if (width > 0 && height > 0 && src != nullptr && dst != nullptr) {
            oval_fade::FadeImage(*kernels, width, height, src, dst, streamingBytes);
        }
        return 1;
    }

private:
    static const oval_fade::FadeKernels* KernelsOf(std::uint8_t way) {
        const int path = way & 3;
        if (path == 0) {
            return nullptr;
        }
        const oval_fade::FadePath chosen = oval_fade::kFadePaths[path - 1];
        return oval_fade::BuiltKernels(oval_fade::IsFadePathSupported(chosen) ? chosen : oval_fade::FadePath::Portable);
    }

    OvalFadeFilter filter;
    const oval_fade::FadeKernels* kernels;
    std::size_t streamingBytes;
};

struct Case {
    std::int32_t width;
    std::int32_t height;
    Mode mode;
    std::int32_t extra;
    std::uint8_t way;
};

[[noreturn]] void Fail(const Case& c, const char* what) {
    std::fprintf(stderr, "fuzz_apply: %dx%d mode %d way %d: %s\n", c.width, c.height, static_cast<int>(c.mode),
                 c.way, what);
    std::abort();
}

void Fill(ExactBuffer& buffer, const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    for (std::uint8_t* at = buffer.Begin(); at != buffer.End(); ++at, ++i) {
        *at = count == 0 ? 0 : bytes[i % count];
    }
}

void CheckOutOfPlace(const Case& c, const Effect& effect, const ExactBuffer& source) {
    const ExactBuffer original = source;
    ExactBuffer destination = source;
    std::transform(destination.Begin(), destination.End(), destination.Begin(),
                   [](std::uint8_t byte) { return static_cast<std::uint8_t>(~byte); });
    const ExactBuffer expected = destination;
    reference::Fade(c.width, c.height, source.Begin(), expected.Begin());

    if (effect.Apply(c.width, c.height, source.Begin(), destination.Begin(), c.extra) != 1) {
        Fail(c, "out of place: Apply did not return 1");
    }
    if (!(destination == expected)) {
        Fail(c, "out of place: destination differs from the reference");
    }
    if (!(source == original)) {
        Fail(c, "out of place: source changed");
    }
}

void CheckInPlace(const Case& c, const Effect& effect, const ExactBuffer& source) {
    const ExactBuffer expected = source;
    reference::Fade(c.width, c.height, source.Begin(), expected.Begin());
    const ExactBuffer image = source;
    if (effect.Apply(c.width, c.height, image.Begin(), image.Begin(), c.extra) != 1) {
        Fail(c, "in place: Apply did not return 1");
    }
    if (!(image == expected)) {
        Fail(c, "in place: image differs from the reference");
    }
}

// A null buffer on either side: nothing is written, and 1 is returned.
void CheckNullBuffer(const Case& c, const Effect& effect, const ExactBuffer& buffer) {
    const ExactBuffer original = buffer;
    const bool nullSource = c.mode == Mode::NullSource;
    const std::int32_t result = effect.Apply(c.width, c.height, nullSource ? nullptr : buffer.Begin(),
                                             nullSource ? buffer.Begin() : nullptr, c.extra);
    if (result != 1) {
        Fail(c, "null buffer: Apply did not return 1");
    }
    if (!(buffer == original)) {
        Fail(c, "null buffer: the other buffer changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderBytes) {
        return 0;
    }
    const std::int32_t width = SideFromBytes(data);
    const Case c{width, HeightWithinBudget(width, SideFromBytes(data + 2)), ModeFromByte(data[4]),
                 static_cast<std::int32_t>(data[4]) - 128, data[5]};
    ExactBuffer source(reference::TouchedBytes(c.width, c.height));
    Fill(source, data + kHeaderBytes, size - kHeaderBytes);

    const Effect effect(c.way);
    if (c.mode == Mode::Buffers) {
        CheckOutOfPlace(c, effect, source);
        CheckInPlace(c, effect, source);
    } else {
        CheckNullBuffer(c, effect, source);
    }
    return 0;
}
