// What a file says besides its pixels: each kind of metadata survives a
// round trip through each format that can hold it, a profile spread over
// several JPEG markers is put together again, bad metadata is dropped or
// carried without harm, and EXIF orientation turns pictures upright.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bmp_codec.h"
#include "image.h"
#include "image_fixtures.h"
#include "image_files.h"
#include "jpeg_codec.h"
#include "libpng_codec.h"
#include "orientation.h"
#include "metadata_budget.h"
#include "png_codec.h"

namespace {

using filter_host::ImageFormat;
using filter_host::ImageMetadata;
using filter_host::RgbImage;
using Bytes = std::vector<std::uint8_t>;

// The result is sized for both parts before anything is copied, so head fills the front and tail
// starts at index head.size(). Either part may be empty.
Bytes Joined(const Bytes& head, const Bytes& tail) {
    Bytes joined(head.size() + tail.size());
    std::copy(head.begin(), head.end(), joined.begin());
    std::copy(tail.begin(), tail.end(), joined.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return joined;
}

// A TIFF block with one directory entry: the orientation, as a short.
Bytes ExifWithOrientation(int orientation, bool littleEndian) {
    // Eighteen bytes in either byte order: the order mark, 42, the directory's offset 8, an entry
    // count of 1, tag 0x0112, type 3 for a short, and a value count of 1. The tests below patch
    // and cut the block by these offsets.
    const Bytes entry = littleEndian ? Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0}
                                     : Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1};
    // The value field starts at byte 18 and is four bytes wide, but a short fills just its first
    // two. Orientation 6 is therefore stored as 6, 0 in little-endian order and 0, 6 in big-endian
    // order. The whole block is 26 bytes long.
    const auto value = static_cast<std::uint8_t>(orientation);
    // The value, then no next directory.
    return Joined(entry, littleEndian ? Bytes{value, 0, 0, 0, 0, 0, 0, 0} : Bytes{0, value, 0, 0, 0, 0, 0, 0});
}

// Gamma and chromaticities are left unset here; a separate test covers them on a picture that has
// no profile.
ImageMetadata FullMetadata() {
    ImageMetadata metadata;
    metadata.iccProfile = test_support::IccProfile();
    metadata.exif = ExifWithOrientation(6, true);
    metadata.resolution = ImageMetadata::Resolution{3780, 3780, true};  // 96 dots per inch
    // The comment has to stay first, because the JPEG expectation picks it out as texts[0]. In the
    // UTF-8 text the literal is split before the e, which would otherwise be read as one more hex
    // digit of the \x9F escape.
    metadata.texts = {{"Comment", "faded in a test", false},
                      {"Title", "an oval", false},
                      {"Description", "gr\xC3\xBC\xC3\x9F" "e", true}};
    return metadata;
}

RgbImage PictureWith(const ImageMetadata& metadata) {
    RgbImage picture = test_support::RandomPicture(24, 16, 3);
    picture.metadata = metadata;
    return picture;
}

// The decoder is handed nothing but the bytes, so it also has to recognise the format by itself.
RgbImage RoundTrip(const RgbImage& picture, ImageFormat format) {
    const Bytes file = filter_host::EncodeImage(picture, format);
    return filter_host::DecodeImage(file.data(), file.size());
}

// The international flag is not compared. A wrong size ends this helper before the loop can index
// past the shorter list, but the calling test carries on.
void ExpectTexts(const std::vector<ImageMetadata::Text>& got, const std::vector<ImageMetadata::Text>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].keyword, want[i].keyword);
        EXPECT_EQ(got[i].text, want[i].text);
    }
}

TEST(Metadata, EachKindRoundTripsThroughEachFormatThatHoldsIt) {
    const ImageMetadata full = FullMetadata();
    const RgbImage picture = PictureWith(full);

    const ImageMetadata png = RoundTrip(picture, ImageFormat::Png).metadata;
    EXPECT_EQ(png.iccProfile, full.iccProfile);
    EXPECT_EQ(png.exif, full.exif);
    // The optional has to be checked with ASSERT, since the next lines dereference it.
    ASSERT_TRUE(png.resolution);
    EXPECT_EQ(png.resolution->x, 3780u);
    EXPECT_TRUE(png.resolution->perMetre);
    ExpectTexts(png.texts, full.texts);

    const ImageMetadata jpeg = RoundTrip(picture, ImageFormat::Jpeg).metadata;
    EXPECT_EQ(jpeg.iccProfile, full.iccProfile);
    EXPECT_EQ(jpeg.exif, full.exif);
    ASSERT_TRUE(jpeg.resolution);
    // 3780 per metre times 0.0254 is 96.01, which rounds to 96 per inch; 96 divided by 0.0254 is
    // 3779.5, which rounds back to 3780.
    EXPECT_EQ(jpeg.resolution->x, 3780u) << "96 dots per inch and back";
    ExpectTexts(jpeg.texts, {full.texts[0]});
    EXPECT_NE(filter_host::MetadataLeftOut(full, ImageFormat::Jpeg).find("text other than comments"), std::string::npos);

    const ImageMetadata bmp = RoundTrip(picture, ImageFormat::Bmp).metadata;
    ASSERT_TRUE(bmp.resolution);
    EXPECT_EQ(bmp.resolution->y, 3780u);
    // The whole sentence is pinned here. The resolution is absent from it because BMP does hold
    // that, as the check just above shows.
    EXPECT_EQ(filter_host::MetadataLeftOut(full, ImageFormat::Bmp),
              "BMP cannot hold the ICC profile, the EXIF data and the text of the input; left out");
    EXPECT_EQ(filter_host::MetadataLeftOut(full, ImageFormat::Png), "");
}

TEST(Metadata, PngColourChunksRoundTripWithoutAProfile) {
    ImageMetadata colour;
    colour.gamma = 100000;  // linear
    // PNG stores these as fractions times 100000: the white point's x and y, then those of red,
    // green and blue. 31270 stands for 0.3127.
    colour.chromaticities = std::array<std::uint32_t, 8>{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    const ImageMetadata png = RoundTrip(PictureWith(colour), ImageFormat::Png).metadata;
    EXPECT_EQ(png.gamma, colour.gamma);
    EXPECT_EQ(png.chromaticities, colour.chromaticities);
    EXPECT_NE(filter_host::MetadataLeftOut(colour, ImageFormat::Jpeg).find("gAMA"), std::string::npos);
}

TEST(Metadata, AProfileSpreadOverSeveralJpegMarkersIsPutTogether) {
    ImageMetadata large;
    large.iccProfile = test_support::IccProfile("RGB ", 200000);
    const RgbImage picture = PictureWith(large);
    const Bytes jpeg = filter_host::EncodeImage(picture, ImageFormat::Jpeg);
    std::size_t pieces = 0;
    // The walk starts behind the two-byte start-of-image marker and stops at 0xDA, where the scan
    // begins and segments no longer follow one another by length. Four bytes must remain, since
    // both the marker and its length are read.
    for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
        pieces += jpeg[at + 1] == 0xE2 ? 1u : 0u;
        // The big-endian length counts its own two bytes but not the two of the marker, hence the
        // extra 2.
        at += 2 + static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    // A segment's 16-bit length leaves 65533 bytes of data, and the 14-byte ICC header leaves
    // 65519 of those for the profile. 200000 bytes therefore need at least four pieces.
    EXPECT_GE(pieces, 4u);
    EXPECT_EQ(filter_host::DecodeImage(jpeg.data(), jpeg.size()).metadata.iccProfile, large.iccProfile);
}

// APP2 data of one piece of an ICC profile, `sequence` of `count`.
Bytes IccPiece(int sequence, int count, const Bytes& data) {
    // Twelve bytes of signature, counting its closing zero, then the piece's number, which starts
    // at 1, and the number of pieces.
    const Bytes header = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                          static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(count)};
    return Joined(header, data);
}

TEST(Metadata, BadMetadataIsDroppedOrCarriedWithoutHarm) {
    test_support::JpegFixture fixture;
    fixture.width = 16;
    fixture.height = 16;
    fixture.colorSpace = 2;  // JCS_RGB
    fixture.samples.assign(16 * 16 * 3, 120);
    // The second of two pieces alone, and EXIF whose directory lies past its end.
    Bytes exif = ExifWithOrientation(6, false);
    // Byte 7 is the low byte of the big-endian directory offset. It moves from 8 to 200, while the
    // block is 26 bytes long.
    exif[7] = 200;
    // The six bytes in front identify the APP1 segment as EXIF. They do not belong to the TIFF
    // block, so the metadata is expected back without them.
    const Bytes exifMarker = Joined({'E', 'x', 'i', 'f', 0, 0}, exif);
    fixture.markers = {{0xE2, IccPiece(2, 2, Bytes(40, 1))}, {0xE1, exifMarker}};
    const Bytes file = test_support::EncodeJpegFixture(fixture);
    const RgbImage image = filter_host::DecodeImage(file.data(), file.size());
    EXPECT_TRUE(image.metadata.iccProfile.empty()) << "a profile with a piece missing is dropped";
    EXPECT_EQ(image.metadata.exif, exif) << "EXIF is carried as it is";
    // Carrying the block and understanding it are separate: the bytes come through unchanged, yet
    // no orientation can be read from them.
    EXPECT_EQ(filter_host::ExifOrientation(image.metadata.exif), std::nullopt);

    // A profile libpng finds wrong is left out of a PNG, not a failed file.
    RgbImage badProfile = PictureWith({});
    // An ICC profile begins with its own length in four bytes. These read 0x07070707, which is
    // nowhere near 300.
    badProfile.metadata.iccProfile = Bytes(300, 7);
    EXPECT_TRUE(RoundTrip(badProfile, ImageFormat::Png).metadata.iccProfile.empty());
    // A hundred bytes do not even fill the 128-byte header of an ICC profile.
    badProfile.metadata.iccProfile.resize(100);  // truncated
    EXPECT_TRUE(RoundTrip(badProfile, ImageFormat::Png).metadata.iccProfile.empty());

    RgbImage hugeText = PictureWith({});
    // Three MiB of one letter deflate to a few KiB, so a small file unpacks to a large text. The
    // checks below accept the text kept or dropped, as long as the pixels come back.
    hugeText.metadata.texts = {{"Comment", std::string(3 << 20, 'x'), false}};
    const RgbImage huge = RoundTrip(hugeText, ImageFormat::Png);
    EXPECT_TRUE(huge.pixels == hugeText.pixels);
    EXPECT_LE(huge.metadata.texts.size(), 1u);
}

TEST(Orientation, ReadAndSetInEitherByteOrder) {
    for (const bool littleEndian : {true, false}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            Bytes exif = ExifWithOrientation(orientation, littleEndian);
            EXPECT_EQ(filter_host::ExifOrientation(exif), orientation);
            // The block is changed in place, so the next read shows that the new value was written
            // in the block's own byte order.
            ASSERT_TRUE(filter_host::SetExifOrientation(exif, 1));
            EXPECT_EQ(filter_host::ExifOrientation(exif), 1);
        }
    }
    // Nine is just past the last defined orientation. The four-byte block after it ends before the
    // directory offset, and the block cut to 15 bytes ends inside the entry, which runs from byte
    // 10 to byte 21.
    EXPECT_EQ(filter_host::ExifOrientation(ExifWithOrientation(9, true)), std::nullopt);
    EXPECT_EQ(filter_host::ExifOrientation(Bytes{'I', 'I', 42, 0}), std::nullopt);
    Bytes cut = ExifWithOrientation(6, true);
    cut.resize(15);
    EXPECT_EQ(filter_host::ExifOrientation(cut), std::nullopt);
}

TEST(Orientation, EachOfTheEightTurnsThePictureUpright) {
    // A 3 x 2 picture of six distinct pixels; where the stored top-left and
    // top-right pixels land, by the EXIF table of orientations.
    RgbImage picture(3, 2);
    for (std::int32_t y = 0; y < 2; ++y) {
        for (std::int32_t x = 0; x < 3; ++x) {
            // The first channel alone tells the pixels apart: 1, 2, 3 in the top row and 11, 12,
            // 13 below it.
            picture.TopDownRow(y)[3 * x] = static_cast<std::uint8_t>(10 * y + x + 1);
        }
    }
    struct Corner {
        std::int32_t x;
        std::int32_t y;
    };
    struct Case {
        int orientation;
        Corner topLeft;
        Corner topRight;
    };
    // Two corners are enough to tell the eight turns and mirrorings apart: one fixes the position,
    // the other the direction of the top edge. With orientation 6 the stored top-left lands at (1,
    // 0) and the top-right at (1, 2), so the top edge becomes the right-hand side.
    const std::vector<Case> cases = {
        {1, {0, 0}, {2, 0}}, {2, {2, 0}, {0, 0}}, {3, {2, 1}, {0, 1}}, {4, {0, 1}, {2, 1}},
        {5, {0, 0}, {0, 2}}, {6, {1, 0}, {1, 2}}, {7, {1, 2}, {1, 0}}, {8, {0, 2}, {0, 0}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.orientation);
        const RgbImage upright = filter_host::Upright(picture, test.orientation);
        // Orientations 5 to 8 exchange rows and columns, which makes the 3 x 2 picture 2 x 3.
        const bool swapped = test.orientation >= 5;
        EXPECT_EQ(upright.width, swapped ? 2 : 3);
        EXPECT_EQ(upright.height, swapped ? 3 : 2);
        EXPECT_EQ(upright.TopDownRow(test.topLeft.y)[3 * test.topLeft.x], 1);
        EXPECT_EQ(upright.TopDownRow(test.topRight.y)[3 * test.topRight.x], 3);
    }
}

// What libpng itself reads of a PNG's text, profile and EXIF chunks.
struct LibpngMetadata {
    std::vector<ImageMetadata::Text> texts;
    Bytes iccProfile;
    Bytes exif;
};

LibpngMetadata ReadWithLibpng(const Bytes& file) {
    LibpngMetadata read;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    test_support::LibpngMemory memory{file.data(), file.size()};
    // libpng reports an error by jumping back here with a nonzero value. The else branch then
    // records the failure, and both ways reach the call that frees the structs.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &memory, test_support::ReadLibpngMemory);
        png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
        png_textp texts = nullptr;
        const int count = png_get_text(png, info, &texts, nullptr);
        for (int i = 0; i < count; ++i) {
            // Plain iTXt and compressed iTXt have the two highest compression values. libpng gives
            // their length in itxt_length and that of tEXt and zTXt in text_length.
            const bool international = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE;
            read.texts.push_back({texts[i].key,
                                  std::string(texts[i].text, international ? texts[i].itxt_length : texts[i].text_length),
                                  international});
        }
        read.iccProfile = test_support::LibpngIccProfile(png, info);
        png_bytep exif = nullptr;
        png_uint_32 exifLength = 0;
        if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0) {
            // The pointer leads into memory owned by the info struct, so the bytes are copied out
            // before it is destroyed.
            read.exif.assign(exif, exif + exifLength);
        }
    } else {
        ADD_FAILURE() << "libpng refused the file";
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return read;
}

// The reader's own text, profile and EXIF chunks against libpng's reading
// of the same bytes: plain, compressed and international text, short and
// long, every byte value in the text.
TEST(Metadata, PngChunksReadAsLibpngReadsThem) {
    std::string everyByte;
    // Zero is left out because PNG text may not contain it. The counter is an int so that it can
    // reach 256 and end the loop.
    for (int value = 1; value < 256; ++value) {
        everyByte += static_cast<char>(value);
    }
    ImageMetadata metadata;
    metadata.iccProfile = test_support::IccProfile("RGB ", 5000);
    metadata.exif = ExifWithOrientation(3, false);
    metadata.texts = {{"Title", "short", false},
                      {"Comment", std::string(5000, 'z') + everyByte, false},  // compressed
                      {"Description", "gr\xC3\xBC\xC3\x9F" "e", true},
                      {"Long", std::string(3000, 'q') + "\xC3\xA9", true},     // compressed iTXt
                      {"Empty", "", false}};
    const Bytes file = filter_host::EncodePng(PictureWith(metadata));
    const LibpngMetadata expected = ReadWithLibpng(file);
    const ImageMetadata ours = filter_host::ReadPng(file.data(), file.size()).metadata;
    // Both sizes are asserted before the loop, which indexes the two lists side by side.
    ASSERT_EQ(expected.texts.size(), metadata.texts.size()) << "libpng reads what was written";
    ASSERT_EQ(ours.texts.size(), expected.texts.size());
    for (std::size_t i = 0; i < ours.texts.size(); ++i) {
        SCOPED_TRACE(expected.texts[i].keyword);
        EXPECT_EQ(ours.texts[i].keyword, expected.texts[i].keyword);
        EXPECT_EQ(ours.texts[i].text, expected.texts[i].text);
        EXPECT_EQ(ours.texts[i].international, expected.texts[i].international);
    }
    EXPECT_EQ(ours.iccProfile, expected.iccProfile);
    EXPECT_EQ(ours.exif, expected.exif);
    EXPECT_EQ(ours.dropped, "");
}

// A profile beyond 16 MiB is left out, and said to be; the text beside it
// is kept.
TEST(Metadata, APngProfileBeyondTheBudgetIsDroppedAndNamed) {
    ImageMetadata metadata;
    metadata.iccProfile = test_support::IccProfile("RGB ", filter_host::kMetadataBytesPerItem);
    metadata.texts = {{"Title", "kept", false}};
    const Bytes file = filter_host::EncodePng(PictureWith(metadata));
    const std::string chunkType = "iCCP";
    // Without this check the empty profile below would prove nothing, since the writer might have
    // left the chunk out already.
    ASSERT_NE(std::search(file.begin(), file.end(), chunkType.begin(), chunkType.end()), file.end())
        << "libpng wrote the profile";
    ASSERT_GT(file.size(), filter_host::kMetadataBytesPerItem) << "the profile is noise, which does not compress";
    const ImageMetadata ours = filter_host::ReadPng(file.data(), file.size()).metadata;
    EXPECT_TRUE(ours.iccProfile.empty());
    // rfind from position 0 that answers 0 means the message starts with these words; whatever
    // follows them is not pinned.
    EXPECT_EQ(ours.dropped.rfind("1 ICC profile dropped", 0), 0u) << ours.dropped;
    ExpectTexts(ours.texts, metadata.texts);
}

}  // namespace
