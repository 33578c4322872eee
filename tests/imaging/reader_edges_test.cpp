// The edges of what the readers take, each just inside and just outside
// what the format allows: chunk type letters, colour chunks at the ends of
// their ranges and lengths, JPEG markers without a length, segments too
// short for what they name, the metadata budget at its bounds and the input
// bound of every pixel layout. PNG expectations come from libpng reading
// the same bytes; the others from the format's own rules, stated here.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "input_bounds.h"
#include "jpeg_markers.h"
#include "libpng_codec.h"
#include "metadata_budget.h"
#include "png_codec.h"

namespace {

using filter_host::ImageError;
using filter_host::ImageMetadata;
using Bytes = std::vector<std::uint8_t>;

void AppendBigEndian(Bytes& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

Bytes Concatenated(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Deflated(const Bytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(size);
    return out;
}

// ---- PNG: a small grey picture with chunks of our choosing.

Bytes PngChunk(const char* type, const Bytes& data) {
    Bytes chunk;
    chunk.reserve(12 + data.size());
    AppendBigEndian(chunk, data.size(), 4);
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    const uLong crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(data.size() + 4));
    AppendBigEndian(chunk, crc, 4);
    return chunk;
}

constexpr std::uint32_t kGreyWidth = 7;
constexpr std::uint32_t kGreyHeight = 5;

// The rows of an 8-bit grey picture, each led by its filter type, with
// samples that make every predictor matter.
Bytes GreyRows(std::uint8_t filterType) {
    Bytes rows;
    for (std::uint32_t y = 0; y < kGreyHeight; ++y) {
        rows.push_back(filterType);
        for (std::uint32_t x = 0; x < kGreyWidth; ++x) {
            rows.push_back(static_cast<std::uint8_t>(37 * x + 101 * y + 11 * x * y));
        }
    }
    return rows;
}

Bytes GreyPng(const std::vector<Bytes>& beforeImageData, const Bytes& rows = GreyRows(0)) {
    Bytes header;
    AppendBigEndian(header, kGreyWidth, 4);
    AppendBigEndian(header, kGreyHeight, 4);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto append = [&file](const Bytes& bytes) { file.insert(file.end(), bytes.begin(), bytes.end()); };
    append(PngChunk("IHDR", header));
    for (const Bytes& chunk : beforeImageData) {
        append(chunk);
    }
    append(PngChunk("IDAT", Deflated(rows)));
    append(PngChunk("IEND", {}));
    return file;
}

// What libpng makes of a file: its rows, and the colour and resolution
// chunks it took; no rows when it refused the file.
struct LibpngReading {
    std::optional<std::vector<Bytes>> rows;
    std::optional<std::uint32_t> gamma;
    std::optional<int> srgbIntent;
    std::optional<ImageMetadata::Resolution> resolution;
    Bytes iccProfile;
};

void IgnoreWarning(png_structp, png_const_charp) {}

void TakeColourChunks(png_structp png, png_infop info, LibpngReading& reading) {
    png_fixed_point gamma = 0;
    if (png_get_valid(png, info, PNG_INFO_gAMA) != 0 && png_get_gAMA_fixed(png, info, &gamma) != 0) {
        reading.gamma = static_cast<std::uint32_t>(gamma);
    }
    int intent = 0;
    if (png_get_sRGB(png, info, &intent) != 0) {
        reading.srgbIntent = intent;
    }
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0) {
        reading.resolution = ImageMetadata::Resolution{x, y, unit == PNG_RESOLUTION_METER};
    }
    reading.iccProfile = test_support::LibpngIccProfile(png, info);
}

LibpngReading ReadWithLibpng(const Bytes& file) {
    LibpngReading reading;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnoreWarning);
    png_infop info = png_create_info_struct(png);
    test_support::LibpngMemory memory{file.data(), file.size()};
    if (setjmp(png_jmpbuf(png)) == 0) {
        // Chunks outside their rules are dropped with a warning, not fatal.
        png_set_benign_errors(png, 1);
        png_set_read_fn(png, &memory, test_support::ReadLibpngMemory);
        png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
        png_bytepp rows = png_get_rows(png, info);
        std::vector<Bytes> read;
        for (std::uint32_t y = 0; y < png_get_image_height(png, info); ++y) {
            read.emplace_back(rows[y], rows[y] + png_get_rowbytes(png, info));
        }
        reading.rows = std::move(read);
        TakeColourChunks(png, info, reading);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return reading;
}

// Our reader's grey samples, top row first; none when it refused the file.
struct OurReading {
    std::optional<std::vector<Bytes>> rows;
    ImageMetadata metadata;
};

OurReading ReadOurselves(const Bytes& file) {
    OurReading reading;
    try {
        const filter_host::RgbImage picture = filter_host::ReadPng(file.data(), file.size());
        std::vector<Bytes> rows;
        for (std::int32_t y = 0; y < picture.height; ++y) {
            const std::uint8_t* row = picture.TopDownRow(y);
            Bytes grey;
            for (std::int32_t x = 0; x < picture.width; ++x) {
                grey.push_back(row[3 * x]);
            }
            rows.push_back(grey);
        }
        reading.rows = std::move(rows);
        reading.metadata = picture.metadata;
    } catch (const ImageError&) {
    }
    return reading;
}

// Each letter at the ends of both cases is taken, and each character next
// to them is not, as libpng decides: "aZAz" and "zAZa" are ancillary
// chunks to skip, "a@Za" and its kin are no chunk at all.
TEST(PngEdges, ChunkTypesOfEveryEdgeLetterAsLibpngTakesThem) {
    for (const char* type : {"aZAz", "zAZa", "zZZz", "aAAa", "a@Za", "a[Za", "a`Za", "a{Za", "aZ@a", "aZA{"}) {
        SCOPED_TRACE(type);
        const Bytes file = GreyPng({PngChunk(type, {1, 2, 3})});
        const LibpngReading expected = ReadWithLibpng(file);
        const OurReading ours = ReadOurselves(file);
        EXPECT_EQ(ours.rows.has_value(), expected.rows.has_value());
        if (ours.rows && expected.rows) {
            EXPECT_EQ(*ours.rows, *expected.rows);
        }
    }
}

// gAMA just inside and just outside the range PNG allows (16 to
// 625000000), and of every length but 4.
TEST(PngEdges, GammaAtEachEndOfItsRangeAsLibpngTakesIt) {
    const std::vector<Bytes> chunks = {
        PngChunk("gAMA", {0, 0, 0, 15}),          PngChunk("gAMA", {0, 0, 0, 16}),
        PngChunk("gAMA", {0x25, 0x40, 0xBE, 0x40}),  // 625000000
        PngChunk("gAMA", {0x25, 0x40, 0xBE, 0x41}),  // one more
        PngChunk("gAMA", {0, 0, 0xB1, 0x8F, 0}),    PngChunk("gAMA", {0, 0xB1, 0x8F}),
    };
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes file = GreyPng({chunks[i]});
        const LibpngReading expected = ReadWithLibpng(file);
        ASSERT_TRUE(expected.rows.has_value());
        EXPECT_EQ(ReadOurselves(file).metadata.gamma, expected.gamma);
    }
}

// sRGB's four rendering intents are taken and the next values are not; a
// chunk of another length is no sRGB chunk.
TEST(PngEdges, EachRenderingIntentAndTheFirstBeyondAsLibpngTakesThem) {
    for (const Bytes& data : {Bytes{0}, Bytes{1}, Bytes{2}, Bytes{3}, Bytes{4}, Bytes{255}, Bytes{0, 0}}) {
        SCOPED_TRACE(static_cast<int>(data[0]) + 1000 * static_cast<int>(data.size()));
        const Bytes file = GreyPng({PngChunk("sRGB", data)});
        const LibpngReading expected = ReadWithLibpng(file);
        ASSERT_TRUE(expected.rows.has_value());
        EXPECT_EQ(ReadOurselves(file).metadata.srgbIntent, expected.srgbIntent);
    }
}

// pHYs holds exactly nine bytes; one fewer or one more and it says nothing.
TEST(PngEdges, ResolutionOnlyFromAChunkOfItsOwnLengthAsLibpngTakesIt) {
    const Bytes nine = {0, 0, 0x0E, 0xC4, 0, 0, 0x0B, 0x12, 1};  // 3780 by 2834 per metre
    for (std::size_t length : {std::size_t{8}, std::size_t{9}, std::size_t{10}}) {
        SCOPED_TRACE(length);
        Bytes data = nine;
        data.resize(length, 0);
        const Bytes file = GreyPng({PngChunk("pHYs", data)});
        const LibpngReading expected = ReadWithLibpng(file);
        ASSERT_TRUE(expected.rows.has_value());
        const std::optional<ImageMetadata::Resolution> ours = ReadOurselves(file).metadata.resolution;
        ASSERT_EQ(ours.has_value(), expected.resolution.has_value());
        if (ours) {
            EXPECT_EQ(ours->x, expected.resolution->x);
            EXPECT_EQ(ours->y, expected.resolution->y);
            EXPECT_EQ(ours->perMetre, expected.resolution->perMetre);
        }
    }
}

void PutBigEndian32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// A grey monitor profile a PNG reader takes (D50 white, XYZ connection
// space, no tags), then `padding` bytes of noise seeded by `seed`, as a real
// profile's tables would be.
Bytes GreyIccProfile(std::size_t padding, std::uint32_t seed) {
    Bytes profile(132 + padding, 0);
    std::uint32_t noise = seed;
    for (std::size_t i = 132; i < profile.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        profile[i] = static_cast<std::uint8_t>(noise >> 24);
    }
    PutBigEndian32(profile, 0, static_cast<std::uint32_t>(profile.size()));
    PutBigEndian32(profile, 8, 0x02100000);
    std::memcpy(profile.data() + 12, "mntrGRAYXYZ ", 12);
    std::memcpy(profile.data() + 36, "acsp", 4);
    PutBigEndian32(profile, 68, 0x0000F6D6);
    PutBigEndian32(profile, 72, 0x00010000);
    PutBigEndian32(profile, 76, 0x0000D32D);
    return profile;
}

Bytes IccpChunk(const Bytes& profile) {
    return PngChunk("iCCP", Concatenated({Text("profile"), {0, 0}, Deflated(profile)}));
}

// A file may hold one profile. Of two, the first is kept, as the first of
// two EXIF blocks is (libpng, reading on, keeps the last).
TEST(PngEdges, OfTwoProfilesTheFirstIsKept) {
    const Bytes first = GreyIccProfile(300, 1);
    const Bytes second = GreyIccProfile(400, 2);
    for (const auto& [file, kept] : std::vector<std::pair<Bytes, Bytes>>{
             {GreyPng({IccpChunk(first)}), first},
             {GreyPng({IccpChunk(first), IccpChunk(second)}), first},
             {GreyPng({IccpChunk(second), IccpChunk(first)}), second}}) {
        ASSERT_FALSE(ReadWithLibpng(file).iccProfile.empty()) << "libpng takes the profile";
        EXPECT_EQ(ReadOurselves(file).metadata.iccProfile, kept);
    }
}

// ---- JPEG: markers laid out by libjpeg's writer, then read by ours.

Bytes SmallJpeg(const std::vector<std::pair<int, Bytes>>& markers, bool jfifHeader = true) {
    test_support::JpegFixture fixture;
    fixture.width = 8;
    fixture.height = 8;
    fixture.colorSpace = 2;  // JCS_RGB
    fixture.samples.assign(8 * 8 * 3, 128);
    fixture.jfifHeader = jfifHeader;
    fixture.markers = markers;
    const Bytes file = test_support::EncodeJpegFixture(fixture);
    EXPECT_FALSE(file.empty());
    return file;
}

// The segment of `marker` and `data`, as it stands in a file.
Bytes JpegSegmentBytes(std::uint8_t marker, const Bytes& data) {
    Bytes segment = {0xFF, marker};
    AppendBigEndian(segment, data.size() + 2, 2);
    segment.insert(segment.end(), data.begin(), data.end());
    return segment;
}

// `inserted` placed right after the start-of-image marker.
Bytes WithAfterStart(const Bytes& file, const Bytes& inserted) {
    Bytes out = file;
    out.insert(out.begin() + 2, inserted.begin(), inserted.end());
    return out;
}

Bytes TiffBlock(std::uint8_t tag) {
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, tag, 0, 0, 0, 0, 0};
}

// Of two EXIF segments the first describes the picture; the second is a
// stray one (an editor's leftover).
TEST(JpegEdges, OfTwoExifSegmentsTheFirstIsKept) {
    const Bytes exifPrefix = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes first = TiffBlock(1);
    const Bytes second = TiffBlock(2);
    const Bytes file =
        SmallJpeg({{0xE1, Concatenated({exifPrefix, first})}, {0xE1, Concatenated({exifPrefix, second})}});
    EXPECT_EQ(filter_host::ReadJpegMetadata(file.data(), file.size()).exif, first);
}

// TEM (0xFF01) and the restart markers stand alone, without a length: the
// segments after them are read as segments.
TEST(JpegEdges, MarkersWithoutALengthAreSteppedOver) {
    const Bytes plain = SmallJpeg({{0xFE, Text("after")}}, false);
    for (std::uint8_t alone : Bytes{0x01, 0xD0, 0xD7}) {
        SCOPED_TRACE(static_cast<int>(alone));
        const Bytes file = WithAfterStart(plain, {0xFF, alone});
        const ImageMetadata metadata = filter_host::ReadJpegMetadata(file.data(), file.size());
        ASSERT_EQ(metadata.texts.size(), 1u);
        EXPECT_EQ(metadata.texts[0].text, "after");
    }
}

// A JFIF segment holds 14 bytes: identifier, version, unit and two
// densities, thumbnail size. Shorter, it names no resolution, whatever the
// bytes after it are.
TEST(JpegEdges, AJfifSegmentTooShortForItsDensitiesNamesNoResolution) {
    const Bytes plain = SmallJpeg({}, false);
    const Bytes jfif = {'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 0, 0};
    for (std::size_t length = 5; length <= jfif.size(); ++length) {
        SCOPED_TRACE(length);
        const Bytes shortened(jfif.begin(), jfif.begin() + static_cast<std::ptrdiff_t>(length));
        // Followed by a comment whose bytes would read as 1 dot per inch,
        // 0x4141 by 0x4141.
        const Bytes file = WithAfterStart(
            plain, Concatenated({JpegSegmentBytes(0xE0, shortened), JpegSegmentBytes(0xFE, Bytes(16, 0x41))}));
        const ImageMetadata metadata = filter_host::ReadJpegMetadata(file.data(), file.size());
        EXPECT_EQ(metadata.resolution.has_value(), length == jfif.size());
    }
}

// A pixel ratio whose terms do not fit in sixteen bits is halved, both
// terms at once, until both fit: 70000:3 is written as 35000:1.
TEST(JpegEdges, ARatioWithOneTermTooLargeIsHalvedUntilBothFit) {
    ImageMetadata metadata;
    for (const auto& [ratio, written] :
         std::vector<std::pair<ImageMetadata::Resolution, std::pair<std::uint32_t, std::uint32_t>>>{
             {{70000, 3, false}, {35000, 1}},
             {{5, 140000, false}, {1, 35000}},
             {{65535, 2, false}, {65535, 2}},
             {{65536, 65536, false}, {32768, 32768}}}) {
        SCOPED_TRACE(std::to_string(ratio.x) + ":" + std::to_string(ratio.y));
        metadata.resolution = ratio;
        const Bytes file = filter_host::WithJpegMetadata(SmallJpeg({}, false), metadata);
        const std::optional<ImageMetadata::Resolution> read =
            filter_host::ReadJpegMetadata(file.data(), file.size()).resolution;
        const bool saysNothing = written.first == written.second;
        ASSERT_EQ(read.has_value(), !saysNothing);
        if (read) {
            EXPECT_EQ(read->x, written.first);
            EXPECT_EQ(read->y, written.second);
        }
    }
}

// A profile goes into pieces of at most 65519 bytes, as few as it needs:
// one of exactly a piece's size is one piece, one byte more is two.
TEST(JpegEdges, AProfileTakesAsFewPiecesAsItsLengthNeeds) {
    constexpr std::size_t kPiece = filter_host::kMaxJpegMarkerData - 14;
    for (const auto& [size, pieces] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 1}, {kPiece - 1, 1}, {kPiece, 1}, {kPiece + 1, 2}, {2 * kPiece, 2}, {2 * kPiece + 1, 3}}) {
        SCOPED_TRACE(size);
        ImageMetadata metadata;
        metadata.iccProfile.assign(size, 0x5A);
        const Bytes file = filter_host::WithJpegMetadata(SmallJpeg({}, false), metadata);
        std::size_t app2 = 0;
        for (const filter_host::JpegSegment& segment : filter_host::WalkJpegHeader(file.data(), file.size()).segments) {
            app2 += segment.marker == 0xE2 ? 1 : 0;
        }
        EXPECT_EQ(app2, pieces);
        EXPECT_EQ(filter_host::ReadJpegMetadata(file.data(), file.size()).iccProfile, metadata.iccProfile);
    }
}

// ---- The metadata budget at its bounds: 16 MiB an item, 64 MiB a file,
// each item kept charged its record beside its bytes.

constexpr std::size_t kItemBound = std::size_t{16} << 20;
constexpr std::size_t kFileBound = std::size_t{64} << 20;
constexpr std::size_t kRecord = filter_host::kMetadataBytesPerRecord;

TEST(MetadataBudgetEdges, AnItemOfExactlyItsBoundIsKeptAndOneByteMoreIsNot) {
    filter_host::MetadataBudget budget;
    EXPECT_FALSE(budget.Keep(kItemBound + 1));
    EXPECT_TRUE(budget.Keep(kItemBound));
    EXPECT_EQ(budget.KeptBytes(), kItemBound + kRecord);
}

TEST(MetadataBudgetEdges, AFileKeepsUpToItsBoundInAllAndNotAByteMore) {
    filter_host::MetadataBudget budget;
    for (int item = 0; item < 3; ++item) {
        ASSERT_TRUE(budget.Keep(kItemBound));
    }
    const std::size_t left = kFileBound - 3 * (kItemBound + kRecord) - kRecord;
    EXPECT_FALSE(budget.Keep(left + 1));
    EXPECT_TRUE(budget.Keep(left));
    EXPECT_FALSE(budget.Keep(0));
    EXPECT_EQ(budget.KeptBytes(), kFileBound);
}

// A list in English: "a", "a and b", "a, b and c", "a, b, c and d".
TEST(MetadataBudgetEdges, WhatWasDroppedIsListedAsASentence) {
    const std::string reason = " dropped: beyond 16 MiB for one item or 64 MiB of metadata in all";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"comment"}, "1 comment"},
        {{"comment", "comment", "EXIF block"}, "1 EXIF block and 2 comments"},
        {{"text chunk", "comment", "EXIF block"}, "1 EXIF block, 1 comment and 1 text chunk"},
        {{"text chunk", "comment", "EXIF block", "ICC profile"}, "1 EXIF block, 1 ICC profile, 1 comment and 1 text chunk"},
    };
    for (const auto& [kinds, list] : cases) {
        SCOPED_TRACE(list);
        filter_host::MetadataBudget budget;
        for (const std::string& kind : kinds) {
            budget.Drop(kind);
        }
        EXPECT_EQ(budget.DroppedSentence(), list.empty() ? "" : list + reason);
    }
}

// ---- The input bound: for each layout, a file's bytes grow with the bytes
// its rows hold.

Bytes PngHeaderBytes(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colourType) {
    Bytes header;
    AppendBigEndian(header, width, 4);
    AppendBigEndian(header, height, 4);
    header.insert(header.end(), {depth, colourType, 0, 0, 0});
    return Concatenated({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, PngChunk("IHDR", header)});
}

std::uint64_t LargestPng(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colourType) {
    const Bytes header = PngHeaderBytes(width, height, depth, colourType);
    return filter_host::ReadInputHeader(header.data(), header.size(), false).largestFile;
}

// A row holds ceil(width x bits a pixel / 8) bytes and its filter byte; the
// bound is twice what the rows hold, so one byte more a row is two bytes
// more a row in the bound.
TEST(InputBoundEdges, APngRowOfAPartByteMoreCostsAWholeByteMore) {
    constexpr std::uint32_t kHeight = 100;
    struct Case {
        std::uint8_t depth;
        std::uint8_t colourType;
        std::uint32_t width;  // one pixel more than fills whole bytes
    };
    for (const Case& layout : {Case{1, 0, 9}, Case{2, 0, 5}, Case{4, 3, 3}, Case{1, 3, 17}}) {
        SCOPED_TRACE(std::to_string(layout.depth) + "-bit, type " + std::to_string(layout.colourType));
        EXPECT_EQ(LargestPng(layout.width, kHeight, layout.depth, layout.colourType) -
                      LargestPng(layout.width - 1, kHeight, layout.depth, layout.colourType),
                  2 * kHeight);
    }
}

// Each colour type's channels: grey 1, grey and alpha 2, RGB 3, RGBA 4; at
// 8 bits each is a byte of every pixel.
TEST(InputBoundEdges, EachPngColourTypeCostsItsChannels) {
    constexpr std::uint32_t kWidth = 50;
    constexpr std::uint32_t kHeight = 40;
    const std::uint64_t grey = LargestPng(kWidth, kHeight, 8, 0);
    for (const auto& [colourType, channels] :
         std::vector<std::pair<std::uint8_t, std::uint64_t>>{{4, 2}, {2, 3}, {6, 4}}) {
        SCOPED_TRACE(static_cast<int>(colourType));
        EXPECT_EQ(LargestPng(kWidth, kHeight, 8, colourType) - grey, 2 * (channels - 1) * kWidth * kHeight);
    }
}

// A JPEG's frame header names its components; each costs four bytes a
// pixel in the bound.
TEST(InputBoundEdges, EachJpegComponentCostsFourBytesAPixel) {
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    auto largest = [](std::uint8_t components) {
        Bytes frame = {8};
        AppendBigEndian(frame, kHeight, 2);
        AppendBigEndian(frame, kWidth, 2);
        frame.push_back(components);
        for (std::uint8_t c = 1; c <= components; ++c) {
            frame.insert(frame.end(), {c, 0x11, 0});
        }
        const Bytes file = Concatenated({{0xFF, 0xD8}, JpegSegmentBytes(0xC0, frame)});
        return filter_host::ReadInputHeader(file.data(), file.size(), false).largestFile;
    };
    const std::uint64_t one = largest(1);
    for (std::uint8_t components : Bytes{3, 4}) {
        SCOPED_TRACE(static_cast<int>(components));
        EXPECT_EQ(largest(components) - one, 4u * (components - 1u) * kWidth * kHeight);
    }
}

}  // namespace
