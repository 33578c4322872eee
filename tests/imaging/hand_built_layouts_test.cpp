// Layouts each format allows but our own writers never produce, built byte
// by byte: JPEG segments in every legal order and ICC pieces out of order,
// PNG chunks split, empty and placed late, compressed international text,
// run-length bitmaps with absolute runs of every length and deltas to every
// edge, and EXIF directories that end at the last byte or beyond it. Every
// expectation comes from the format's own rules, stated here.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "batch_memory.h"
#include "bmp_codec.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "orientation.h"
#include "png_codec.h"

namespace {

using filter_host::ImageError;
using filter_host::ImageMetadata;
using filter_host::RgbImage;
using Bytes = std::vector<std::uint8_t>;

std::optional<std::uint64_t> PeakOf(const Bytes& file) {
    std::istringstream stream(std::string(file.begin(), file.end()));
    return filter_host::PeakBytesOf(stream);
}

void AppendBigEndian32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// ---- JPEG: a file cut into its segments and put together again.

struct JpegSegment {
    std::uint8_t marker = 0;
    Bytes bytes;  // the whole segment, its 0xFF and marker included
};

struct JpegParts {
    std::vector<JpegSegment> tables;  // everything between SOI and SOS
    Bytes scans;                      // from the first SOS to the end
};

JpegParts SplitJpeg(const Bytes& file) {
    JpegParts parts;
    std::size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xDA) {
        const std::size_t length = static_cast<std::size_t>(file[at + 2] << 8 | file[at + 3]);
        parts.tables.push_back({file[at + 1], Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                                    file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length))});
        at += 2 + length;
    }
    parts.scans.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    return parts;
}

Bytes JoinJpeg(const std::vector<JpegSegment>& tables, const Bytes& scans) {
    Bytes file = {0xFF, 0xD8};
    for (const JpegSegment& segment : tables) {
        file.insert(file.end(), segment.bytes.begin(), segment.bytes.end());
    }
    file.insert(file.end(), scans.begin(), scans.end());
    return file;
}

JpegSegment MarkerSegment(std::uint8_t marker, const Bytes& payload) {
    JpegSegment segment{marker, {0xFF, marker}};
    const std::size_t length = payload.size() + 2;
    segment.bytes.push_back(static_cast<std::uint8_t>(length >> 8));
    segment.bytes.push_back(static_cast<std::uint8_t>(length));
    segment.bytes.insert(segment.bytes.end(), payload.begin(), payload.end());
    return segment;
}

// APP2 piece `sequence` of `count` of an ICC profile.
JpegSegment IccPiece(int sequence, int count, const Bytes& piece) {
    Bytes payload = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    payload.push_back(static_cast<std::uint8_t>(sequence));
    payload.push_back(static_cast<std::uint8_t>(count));
    payload.insert(payload.end(), piece.begin(), piece.end());
    return MarkerSegment(0xE2, payload);
}

// The batch bound of a 4:4:4 JPEG (see batch_memory.h): three times its
// 24-bit pixels and the coefficients of its three components, 64 of two
// bytes a block.
std::uint64_t JpegPeak444(std::uint64_t width, std::uint64_t height) {
    const std::uint64_t blocks = (width + 7) / 8 * ((height + 7) / 8);
    return 9 * width * height + 3 * blocks * 64 * 2;
}

const RgbImage& JpegPicture() {
    static const RgbImage picture = test_support::RandomPicture(29, 13, 7);
    return picture;
}

TEST(HandBuiltJpeg, TablesFrameAndCommentsInEveryOrderDecodeAlike) {
    JpegParts parts = SplitJpeg(filter_host::EncodeJpeg(JpegPicture()));
    parts.tables.push_back(MarkerSegment(0xFE, {'a', ' ', 'n', 'o', 't', 'e'}));
    parts.tables.push_back(MarkerSegment(0xDD, {0, 0}));  // DRI: no restarts
    const RgbImage expected = filter_host::ReadJpeg(JoinJpeg(parts.tables, parts.scans).data(),
                                                    JoinJpeg(parts.tables, parts.scans).size());
    std::vector<JpegSegment> order = parts.tables;
    std::sort(order.begin(), order.end(), [](const JpegSegment& a, const JpegSegment& b) { return a.marker < b.marker; });
    int layouts = 0;
    do {
        const Bytes file = JoinJpeg(order, parts.scans);
        std::string markers;
        for (const JpegSegment& segment : order) {
            markers += std::to_string(segment.marker) + " ";
        }
        SCOPED_TRACE("segment markers in order: " + markers);
        const RgbImage image = filter_host::ReadJpeg(file.data(), file.size());
        ASSERT_EQ(image.width, expected.width);
        ASSERT_EQ(image.height, expected.height);
        EXPECT_TRUE(image.pixels == expected.pixels);
        EXPECT_EQ(PeakOf(file), JpegPeak444(29, 13)) << "the batch bound finds the frame header in any place";
        ++layouts;
    } while (std::next_permutation(order.begin(), order.end(), [](const JpegSegment& a, const JpegSegment& b) {
        return a.marker < b.marker;
    }));
    EXPECT_GT(layouts, 100);
}

TEST(HandBuiltJpeg, TheBatchBoundReadsEachKindOfFrameHeaderAndSkipsTheOthers) {
    const JpegParts parts = SplitJpeg(filter_host::EncodeJpeg(JpegPicture()));
    const auto frame = std::find_if(parts.tables.begin(), parts.tables.end(),
                                    [](const JpegSegment& segment) { return segment.marker == 0xC0; });
    ASSERT_NE(frame, parts.tables.end());
    // A segment shaped like a frame header of another size, under each
    // marker of the C0-CF range that is not one: it must be skipped.
    const Bytes lyingFrame = {8, 0x00, 0x10, 0x00, 0x20, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0};
    for (const std::uint8_t notAFrame : {std::uint8_t{0xC4}, std::uint8_t{0xC8}, std::uint8_t{0xCC}}) {
        std::vector<JpegSegment> tables = {MarkerSegment(notAFrame, lyingFrame)};
        tables.insert(tables.end(), parts.tables.begin(), parts.tables.end());
        EXPECT_EQ(PeakOf(JoinJpeg(tables, parts.scans)), JpegPeak444(29, 13)) << "marker " << int{notAFrame};
    }
    // Every frame header proper gives its size.
    for (int marker = 0xC0; marker <= 0xCF; ++marker) {
        if (marker == 0xC4 || marker == 0xC8 || marker == 0xCC) {
            continue;
        }
        const std::vector<JpegSegment> tables = {MarkerSegment(static_cast<std::uint8_t>(marker), lyingFrame)};
        EXPECT_EQ(PeakOf(JoinJpeg(tables, parts.scans)), JpegPeak444(0x20, 0x10)) << "marker " << marker;
    }
}

TEST(HandBuiltJpeg, IccPiecesArePlacedBySequenceNumberWhateverTheirOrder) {
    Bytes profile(700);
    for (std::size_t i = 0; i < profile.size(); ++i) {
        profile[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    const Bytes first(profile.begin(), profile.begin() + 250);
    const Bytes second(profile.begin() + 250, profile.begin() + 500);
    const Bytes third(profile.begin() + 500, profile.end());
    struct Case {
        const char* name;
        std::vector<JpegSegment> pieces;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"in order", {IccPiece(1, 3, first), IccPiece(2, 3, second), IccPiece(3, 3, third)}, profile},
        {"reversed", {IccPiece(3, 3, third), IccPiece(2, 3, second), IccPiece(1, 3, first)}, profile},
        {"middle first", {IccPiece(2, 3, second), IccPiece(1, 3, first), IccPiece(3, 3, third)}, profile},
        {"a piece missing", {IccPiece(1, 3, first), IccPiece(3, 3, third)}, {}},
        {"a piece twice", {IccPiece(1, 3, first), IccPiece(1, 3, first), IccPiece(3, 3, third)}, {}},
        {"every piece, and one of them again with other bytes",
         {IccPiece(1, 3, first), IccPiece(2, 3, second), IccPiece(2, 3, third), IccPiece(3, 3, third)}, {}},
        {"counts that disagree", {IccPiece(1, 3, first), IccPiece(2, 2, second), IccPiece(3, 3, third)}, {}},
        {"sequence number 0", {IccPiece(0, 3, first), IccPiece(2, 3, second), IccPiece(3, 3, third)}, {}},
        {"sequence past the count", {IccPiece(1, 2, first), IccPiece(3, 2, second)}, {}},
    };
    const JpegParts parts = SplitJpeg(filter_host::EncodeJpeg(JpegPicture()));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<JpegSegment> tables = test.pieces;
        // Pieces need not be next to each other: a comment between two.
        tables.insert(tables.begin() + 1, MarkerSegment(0xFE, {'x'}));
        tables.insert(tables.end(), parts.tables.begin(), parts.tables.end());
        const Bytes file = JoinJpeg(tables, parts.scans);
        const RgbImage image = filter_host::ReadJpeg(file.data(), file.size());
        EXPECT_TRUE(image.metadata.iccProfile == test.expected);
    }
}

// The sampling factors of the first component of a JPEG's frame header, as
// horizontal and vertical.
std::pair<int, int> LumaSampling(const Bytes& file) {
    for (const JpegSegment& segment : SplitJpeg(file).tables) {
        if (segment.marker == 0xC0 || segment.marker == 0xC2) {
            const std::uint8_t factors = segment.bytes[4 + 6 + 1];
            return {factors >> 4, factors & 0x0F};
        }
    }
    return {0, 0};
}

TEST(HandBuiltJpeg, TheDefaultSamplingHalvesColourBelowQuality90Only) {
    const std::vector<std::pair<int, std::pair<int, int>>> cases = {
        {1, {2, 2}}, {75, {2, 2}}, {89, {2, 2}}, {90, {1, 1}}, {92, {1, 1}}, {100, {1, 1}}};
    for (const auto& [quality, sampling] : cases) {
        filter_host::JpegWriteOptions options;
        options.quality = quality;
        EXPECT_EQ(LumaSampling(filter_host::EncodeJpeg(JpegPicture(), options)), sampling) << "quality " << quality;
    }
}

// ---- PNG: chunks laid out by hand.

Bytes PngChunk(const char* type, const Bytes& data) {
    Bytes chunk;
    AppendBigEndian32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    const uLong crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(data.size() + 4));
    AppendBigEndian32(chunk, static_cast<std::uint32_t>(crc));
    return chunk;
}

Bytes Deflated(const std::string& text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())),
              Z_OK);
    out.resize(size);
    return out;
}

Bytes Concatenated(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An 8-bit RGB PNG of `picture`, its image data one zlib stream cut into
// IDAT chunks of `idatBytes` (with an empty IDAT before each), and `before`
// and `after` chunks around the image data.
Bytes HandBuiltPng(const RgbImage& picture, std::size_t idatBytes, const std::vector<Bytes>& before,
                   const std::vector<Bytes>& after) {
    Bytes header;
    AppendBigEndian32(header, static_cast<std::uint32_t>(picture.width));
    AppendBigEndian32(header, static_cast<std::uint32_t>(picture.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});
    std::string raw;
    for (std::int32_t y = 0; y < picture.height; ++y) {
        raw.push_back(0);  // filter None
        const std::uint8_t* row = picture.TopDownRow(y);
        for (std::int32_t x = 0; x < picture.width; ++x) {
            raw.push_back(static_cast<char>(row[3 * x + 2]));
            raw.push_back(static_cast<char>(row[3 * x + 1]));
            raw.push_back(static_cast<char>(row[3 * x]));
        }
    }
    const Bytes stream = Deflated(raw);
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto append = [&file](const Bytes& chunk) { file.insert(file.end(), chunk.begin(), chunk.end()); };
    append(PngChunk("IHDR", header));
    for (const Bytes& chunk : before) {
        append(chunk);
    }
    for (std::size_t at = 0; at < stream.size(); at += idatBytes) {
        append(PngChunk("IDAT", {}));
        const std::size_t end = std::min(stream.size(), at + idatBytes);
        append(PngChunk("IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    for (const Bytes& chunk : after) {
        append(chunk);
    }
    append(PngChunk("IEND", {}));
    return file;
}

TEST(HandBuiltPng, ImageDataInAnyCutAndTextOnEitherSideReadAlike) {
    const RgbImage picture = test_support::RandomPicture(23, 9, 3);
    const std::string longText(5000, 'q');
    const Bytes uncompressedText = PngChunk("tEXt", Concatenated({Text("Title"), {0}, Text("plain")}));
    const Bytes compressedText = PngChunk("zTXt", Concatenated({Text("Comment"), {0, 0}, Deflated(longText)}));
    // iTXt: keyword, compression flag and method, language, translated
    // keyword, then the text, deflated here.
    const Bytes compressedInternational = PngChunk(
        "iTXt", Concatenated({Text("Description"), {0, 1, 0}, Text("fr"), {0}, Text("D\xC3\xA9sc"), {0},
                              Deflated("\xC3\xA9t\xC3\xA9 " + longText)}));
    const Bytes plainInternational =
        PngChunk("iTXt", Concatenated({Text("Author"), {0, 0, 0}, {0}, {0}, Text("\xE2\x9C\x93")}));
    const std::vector<ImageMetadata::Text> expectedTexts = {
        {"Title", "plain", false},
        {"Comment", longText, false},
        {"Description", "\xC3\xA9t\xC3\xA9 " + longText, true},
        {"Author", "\xE2\x9C\x93", true},
    };
    struct Layout {
        const char* name;
        std::size_t idatBytes;
        std::vector<Bytes> before;
        std::vector<Bytes> after;
    };
    const std::vector<Layout> layouts = {
        {"text before the image data, one IDAT", 1 << 20,
         {uncompressedText, compressedText, compressedInternational, plainInternational}, {}},
        {"text after the image data, IDATs of one byte", 1, {},
         {uncompressedText, compressedText, compressedInternational, plainInternational}},
        {"text on both sides, IDATs of 7 bytes", 7, {uncompressedText, compressedText},
         {compressedInternational, plainInternational}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const Bytes file = HandBuiltPng(picture, layout.idatBytes, layout.before, layout.after);
        const RgbImage image = filter_host::ReadPng(file.data(), file.size());
        ASSERT_EQ(image.width, picture.width);
        ASSERT_EQ(image.height, picture.height);
        EXPECT_TRUE(image.pixels == picture.pixels);
        ASSERT_EQ(image.metadata.texts.size(), expectedTexts.size());
        for (std::size_t i = 0; i < expectedTexts.size(); ++i) {
            const ImageMetadata::Text& got = image.metadata.texts[i];
            EXPECT_EQ(got.keyword, expectedTexts[i].keyword);
            EXPECT_EQ(got.text, expectedTexts[i].text) << "text of " << got.keyword;
            EXPECT_EQ(got.international, expectedTexts[i].international) << "kind of " << got.keyword;
        }
        // The picture, the file (larger than the picture, with its text)
        // and the inflated rows (a filter byte a row more than the picture).
        const std::uint64_t pixelBytes = 3u * 23 * 9;
        EXPECT_EQ(PeakOf(file), pixelBytes + std::max<std::uint64_t>(pixelBytes, file.size()) + 9 * (1 + 3 * 23));
    }
}

TEST(HandBuiltPng, ChunksTheFormatForbidsAreRefused) {
    const RgbImage picture = test_support::RandomPicture(5, 4, 9);
    const Bytes good = HandBuiltPng(picture, 1 << 20, {}, {});
    ASSERT_NO_THROW(filter_host::ReadPng(good.data(), good.size()));
    Bytes flippedHeaderCrc = good;
    flippedHeaderCrc[29] ^= 0x40;  // IHDR's CRC
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"IHDR's CRC damaged", flippedHeaderCrc},
        {"no IEND", Bytes(good.begin(), good.end() - 12)},
        {"a critical chunk of an unknown kind",
         HandBuiltPng(picture, 1 << 20, {PngChunk("QUUX", {1, 2, 3})}, {})},
    };
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(filter_host::ReadPng(file.data(), file.size()), ImageError);
    }
    // An unknown ancillary chunk is skipped.
    const Bytes withPrivate = HandBuiltPng(picture, 1 << 20, {PngChunk("quUx", {1, 2, 3})}, {});
    EXPECT_TRUE(filter_host::ReadPng(withPrivate.data(), withPrivate.size()).pixels == picture.pixels);
}

// ---- BMP run-length data.

const Bytes kFourColours = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};  // black red green blue

test_support::BmpFixture RunLengthBitmap(std::uint32_t bits, std::int32_t width, std::int32_t height, Bytes data) {
    test_support::BmpFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.bitsPerPixel = bits;
    fixture.compression = bits == 8 ? 1 : 2;
    fixture.coloursUsed = 4;
    fixture.palette = kFourColours;
    fixture.pixels = std::move(data);
    return fixture;
}

// An absolute run of `indices` as the format stores it: escape, count, the
// indices (two to a byte for RLE4, high nibble first), padded to whole
// 16-bit words.
Bytes AbsoluteRun(std::uint32_t bits, const std::vector<std::uint8_t>& indices) {
    Bytes run = {0, static_cast<std::uint8_t>(indices.size())};
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (bits == 8) {
            run.push_back(indices[i]);
            ++bytes;
        } else if (i % 2 == 0) {
            run.push_back(static_cast<std::uint8_t>(indices[i] << 4));
            ++bytes;
        } else {
            run.back() = static_cast<std::uint8_t>(run.back() | indices[i]);
        }
    }
    if (bytes % 2 == 1) {
        run.push_back(0);
    }
    return run;
}

// The palette index shown at (x, y) from the bottom, from the pixel's colour.
int IndexAt(const RgbImage& image, std::int32_t x, std::int32_t fromBottom) {
    const std::uint8_t* pixel = image.BottomUpRow(fromBottom) + 3 * x;
    for (int index = 0; index < 4; ++index) {
        if (std::memcmp(pixel, &kFourColours[static_cast<std::size_t>(4 * index)], 3) == 0) {
            return index;
        }
    }
    return -1;
}

TEST(HandBuiltBmp, AbsoluteRunsOfEveryLengthKeepTheDataInStep) {
    for (const std::uint32_t bits : {4u, 8u}) {
        for (std::uint8_t length = 3; length <= 12; ++length) {
            SCOPED_TRACE("RLE" + std::to_string(bits) + ", an absolute run of " + std::to_string(length));
            std::vector<std::uint8_t> indices;
            for (std::uint8_t i = 0; i < length; ++i) {
                indices.push_back(static_cast<std::uint8_t>(1 + i % 3));
            }
            // The run, then two more pixels by an encoded run, on two rows.
            const std::uint8_t tail = bits == 8 ? 3 : 0x33;
            Bytes data = AbsoluteRun(bits, indices);
            data.insert(data.end(), {2, tail, 0, 0});
            const Bytes second = AbsoluteRun(bits, indices);
            data.insert(data.end(), second.begin(), second.end());
            data.insert(data.end(), {2, tail, 0, 1});
            const std::int32_t width = length + 2;
            const Bytes file = test_support::BuildBmpFixture(RunLengthBitmap(bits, width, 2, data));
            const RgbImage image = filter_host::ReadBmp(file.data(), file.size());
            for (std::int32_t row = 0; row < 2; ++row) {
                for (std::int32_t x = 0; x < width; ++x) {
                    const int expected = x < length ? indices[static_cast<std::size_t>(x)] : 3;
                    EXPECT_EQ(IndexAt(image, x, row), expected) << "pixel " << x << " of row " << row;
                }
            }
        }
    }
}

TEST(HandBuiltBmp, DeltasToEveryEdge) {
    // From pixel 1 of row 0 of a 4 x 3 bitmap, a delta (dx, dy) and then
    // one red pixel. The delta may land anywhere in the picture, or just
    // past the end of a row (x = width; nothing may be written there), or
    // at the very start of the row past the last; anywhere else it is
    // refused. The red pixel needs a place inside the picture.
    constexpr std::int32_t kWidth = 4;
    constexpr std::int32_t kHeight = 3;
    for (std::uint8_t dx = 0; dx <= kWidth; ++dx) {
        for (std::uint8_t dy = 0; dy <= kHeight; ++dy) {
            const std::int32_t x = 1 + dx;
            const std::int32_t y = dy;
            const bool deltaInside = (y < kHeight && x <= kWidth) || (y == kHeight && x == 0);
            SCOPED_TRACE("delta (" + std::to_string(dx) + ", " + std::to_string(dy) + ")");
            const Bytes deltaOnly = test_support::BuildBmpFixture(
                RunLengthBitmap(8, kWidth, kHeight, {1, 2, 0, 2, dx, dy, 0, 1}));
            if (deltaInside) {
                EXPECT_NO_THROW(filter_host::ReadBmp(deltaOnly.data(), deltaOnly.size()));
            } else {
                EXPECT_THROW(filter_host::ReadBmp(deltaOnly.data(), deltaOnly.size()), ImageError);
            }
            const Bytes thenRed = test_support::BuildBmpFixture(
                RunLengthBitmap(8, kWidth, kHeight, {1, 2, 0, 2, dx, dy, 1, 1, 0, 1}));
            if (y < kHeight && x < kWidth) {
                const RgbImage image = filter_host::ReadBmp(thenRed.data(), thenRed.size());
                for (std::int32_t row = 0; row < kHeight; ++row) {
                    for (std::int32_t column = 0; column < kWidth; ++column) {
                        const int expected = row == 0 && column == 0 ? 2 : (row == y && column == x ? 1 : 0);
                        EXPECT_EQ(IndexAt(image, column, row), expected) << column << ", " << row;
                    }
                }
            } else {
                EXPECT_THROW(filter_host::ReadBmp(thenRed.data(), thenRed.size()), ImageError);
            }
        }
    }
}

TEST(HandBuiltBmp, APaletteMayHoldAsManyColoursAsTheDepthNamesAndNoMore) {
    for (const std::uint32_t bits : {1u, 4u, 8u}) {
        const std::uint32_t most = 1u << bits;
        for (const std::uint32_t entries : {most - 1, most, most + 1}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + std::to_string(entries) + " colours");
            test_support::BmpFixture fixture;
            fixture.width = 8;
            fixture.height = 1;
            fixture.bitsPerPixel = bits;
            fixture.coloursUsed = entries;
            fixture.palette.assign(4 * static_cast<std::size_t>(entries), 0x40);
            fixture.pixels.assign((8 * bits + 31) / 32 * 4, 0);  // one row of 8 pixels of index 0
            const Bytes file = test_support::BuildBmpFixture(fixture);
            if (entries <= most) {
                EXPECT_NO_THROW(filter_host::ReadBmp(file.data(), file.size()));
            } else {
                EXPECT_THROW(filter_host::ReadBmp(file.data(), file.size()), ImageError);
            }
        }
    }
}

TEST(HandBuiltBmp, TheBatchBoundReadsTheSizeFromEveryHeaderKindAndRowOrder) {
    for (const std::uint32_t header : {12u, 40u, 52u, 56u, 64u, 108u, 124u}) {
        for (const std::int32_t height : {3, -3}) {
            if (header == 12 && height < 0) {
                continue;  // OS/2 1.x sizes are unsigned
            }
            SCOPED_TRACE(std::to_string(header) + "-byte header, height " + std::to_string(height));
            test_support::BmpFixture fixture;
            fixture.headerSize = header;
            fixture.width = 5;
            fixture.height = height;
            fixture.pixels.assign(3 * 16, 0x11);
            const Bytes file = test_support::BuildBmpFixture(fixture);
            EXPECT_EQ(PeakOf(file), 9u * 5 * 3);
            EXPECT_EQ(filter_host::ReadBmp(file.data(), file.size()).height, 3);
        }
    }
}

// ---- EXIF: the TIFF structure's first directory.

struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // in the entry's first bytes, as a SHORT for type 3
};

// A TIFF structure: header, then the first directory at `directoryOffset`
// (bytes up to it are zero), its entry count (`declaredEntries`, or the
// number of entries), the entries, and `tail` bytes after them (no next
// directory offset when 0).
Bytes Tiff(bool littleEndian, std::uint32_t directoryOffset, const std::vector<TiffEntry>& entries,
           std::optional<std::uint16_t> declaredEntries = std::nullopt, std::size_t tail = 4) {
    Bytes out;
    const auto put16 = [&](std::uint32_t v) {
        const auto low = static_cast<std::uint8_t>(v);
        const auto high = static_cast<std::uint8_t>(v >> 8);
        out.push_back(littleEndian ? low : high);
        out.push_back(littleEndian ? high : low);
    };
    const auto put32 = [&](std::uint32_t v) {
        if (littleEndian) {
            put16(v & 0xFFFF);
            put16(v >> 16);
        } else {
            put16(v >> 16);
            put16(v & 0xFFFF);
        }
    };
    out.push_back(littleEndian ? 'I' : 'M');
    out.push_back(littleEndian ? 'I' : 'M');
    put16(42);
    put32(directoryOffset);
    out.resize(directoryOffset, 0);
    put16(declaredEntries.value_or(static_cast<std::uint16_t>(entries.size())));
    for (const TiffEntry& entry : entries) {
        put16(entry.tag);
        put16(entry.type);
        put32(entry.count);
        if (entry.type == 3) {
            put16(entry.value);
            put16(0);
        } else {
            put32(entry.value);
        }
    }
    out.resize(out.size() + tail, 0);
    return out;
}

TEST(HandBuiltExif, OrientationIsFoundOnlyWhereEveryByteOfItIsInTheBlock) {
    const TiffEntry width{0x0100, 4, 1, 640};
    const TiffEntry software{0x0131, 2, 20, 200};
    const TiffEntry sideways{0x0112, 3, 1, 6};
    struct Case {
        const char* name;
        Bytes exif;
        std::optional<int> expected;
        bool hasTag = expected.has_value();  // a SHORT orientation entry, whatever its value
    };
    std::vector<Case> cases;
    for (const bool little : {true, false}) {
        const char* order = little ? "little-endian" : "big-endian";
        cases.push_back({order, Tiff(little, 8, {sideways}), 6});
        cases.push_back({order, Tiff(little, 8, {width, software, sideways}), 6});
        cases.push_back({order, Tiff(little, 26, {width, sideways, software}), 6});
        cases.push_back({order, Tiff(little, 8, {width, software}), std::nullopt});
        cases.push_back({order, Tiff(little, 8, {{0x0112, 4, 1, 6}}), std::nullopt});  // a LONG, not a SHORT
        cases.push_back({order, Tiff(little, 8, {{0x0112, 3, 2, 6}}), std::nullopt});  // two values
        cases.push_back({order, Tiff(little, 8, {{0x0112, 3, 1, 0}}), std::nullopt, true});
        cases.push_back({order, Tiff(little, 8, {{0x0112, 3, 1, 9}}), std::nullopt, true});
        // The entry ends at the block's last byte: still inside.
        cases.push_back({order, Tiff(little, 8, {width, sideways}, std::nullopt, 0), 6});
        // The orientation entry cut off two bytes before its end.
        Bytes cutEntry = Tiff(little, 8, {width, sideways}, std::nullopt, 0);
        cutEntry.resize(cutEntry.size() - 2);
        cases.push_back({order, cutEntry, std::nullopt});
        // The directory says one entry more than the block holds.
        cases.push_back({order, Tiff(little, 8, {width}, 2, 0), std::nullopt});
        // The count itself is the block's last two bytes, or one byte of it is.
        Bytes countAtEnd = Tiff(little, 8, {}, 1, 0);
        cases.push_back({order, countAtEnd, std::nullopt});
        countAtEnd.pop_back();
        cases.push_back({order, countAtEnd, std::nullopt});
        // A directory offset far past the block.
        Bytes farAway = Tiff(little, 8, {sideways});
        std::fill(farAway.begin() + 4, farAway.begin() + 8, std::uint8_t{0xFF});
        cases.push_back({order, farAway, std::nullopt});
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.name) + ", " + std::to_string(test.exif.size()) + " bytes");
        // Exactly as long as the data, so a read past it is a read past the
        // allocation, which the sanitizer build reports.
        const Bytes exif(test.exif.begin(), test.exif.end());
        EXPECT_EQ(filter_host::ExifOrientation(exif), test.expected);
        Bytes changed = exif;
        EXPECT_EQ(filter_host::SetExifOrientation(changed, 1), test.hasTag);
        if (test.hasTag) {
            EXPECT_EQ(filter_host::ExifOrientation(changed), 1);
        } else {
            EXPECT_TRUE(changed == exif) << "nothing is written where no tag is";
        }
    }
}

}  // namespace
