// Apply on arbitrary small sizes and contents, held byte for byte to the
// reference, out of place and in place. Each buffer is a heap block of exactly
// the bytes the layout lets Apply touch, so AddressSanitizer reports any read
// or write past the last pixel of the last row; the row padding inside the
// block is compared too, so touching it shows as a mismatch.
//
// Input: byte 0 the width, byte 1 the height, byte 2 the mode (1 null source,
// 2 null destination, anything else both buffers; it is also passed as the
// ignored `extra`), then the bytes of the source buffer, padding included,
// repeated when short.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_target.h"
#include "oval_fade_filter.h"
#include "oval_fade_reference.h"

namespace {

constexpr std::size_t kHeaderBytes = 3;

enum class Mode : std::uint8_t { Buffers = 0, NullSource = 1, NullDestination = 2 };

// Sizes are signed bytes, -128 to 127: zero and negative sizes come up as
// often as positive ones, and the positive ones stay small enough for
// thousands of runs a second.
std::int32_t SideFromByte(std::uint8_t byte) {
    return static_cast<std::int8_t>(byte);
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

struct Case {
    std::int32_t width;
    std::int32_t height;
    Mode mode;
    std::int32_t extra;
};

[[noreturn]] void Fail(const Case& c, const char* what) {
    std::fprintf(stderr, "fuzz_apply: %dx%d mode %d: %s\n", c.width, c.height, static_cast<int>(c.mode), what);
    std::abort();
}

void Fill(ExactBuffer& buffer, const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    for (std::uint8_t* at = buffer.Begin(); at != buffer.End(); ++at, ++i) {
        *at = count == 0 ? 0 : bytes[i % count];
    }
}

void CheckOutOfPlace(const Case& c, const Filter& filter, const ExactBuffer& source) {
    const ExactBuffer original = source;
    ExactBuffer destination = source;
    std::transform(destination.Begin(), destination.End(), destination.Begin(),
                   [](std::uint8_t byte) { return static_cast<std::uint8_t>(~byte); });
    const ExactBuffer expected = destination;
    reference::Fade(c.width, c.height, source.Begin(), expected.Begin());

    if (filter.Apply(c.width, c.height, source.Begin(), destination.Begin(), c.extra) != 1) {
        Fail(c, "out of place: Apply did not return 1");
    }
    if (!(destination == expected)) {
        Fail(c, "out of place: destination differs from the reference");
    }
    if (!(source == original)) {
        Fail(c, "out of place: source changed");
    }
}

void CheckInPlace(const Case& c, const Filter& filter, const ExactBuffer& source) {
    const ExactBuffer expected = source;
    reference::Fade(c.width, c.height, source.Begin(), expected.Begin());
    const ExactBuffer image = source;
    if (filter.Apply(c.width, c.height, image.Begin(), image.Begin(), c.extra) != 1) {
        Fail(c, "in place: Apply did not return 1");
    }
    if (!(image == expected)) {
        Fail(c, "in place: image differs from the reference");
    }
}

// A null buffer on either side: nothing is written, and 1 is returned.
void CheckNullBuffer(const Case& c, const Filter& filter, const ExactBuffer& buffer) {
    const ExactBuffer original = buffer;
    const bool nullSource = c.mode == Mode::NullSource;
    const std::int32_t result = filter.Apply(c.width, c.height, nullSource ? nullptr : buffer.Begin(),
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
    const Case c{SideFromByte(data[0]), SideFromByte(data[1]), ModeFromByte(data[2]),
                 static_cast<std::int32_t>(data[2]) - 128};
    ExactBuffer source(reference::TouchedBytes(c.width, c.height));
    Fill(source, data + kHeaderBytes, size - kHeaderBytes);

    const OvalFadeFilter oval;
    const Filter& filter = oval;
    if (c.mode == Mode::Buffers) {
        CheckOutOfPlace(c, filter, source);
        CheckInPlace(c, filter, source);
    } else {
        CheckNullBuffer(c, filter, source);
    }
    return 0;
}
