// The JPEG marker layer held to libjpeg-turbo, a second reader and writer of
// the same markers: real files with their metadata segments spread through
// the header in many orders, and profiles in pieces good and bad, give the
// metadata libjpeg's own marker saving and ICC reader find; and a picture
// written with metadata is, byte for byte, the file libjpeg writes when it
// writes the same markers itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "jpeg_markers.h"
#include "jpeg_segments.h"

namespace {

using filter_host::ImageMetadata;
using Bytes = std::vector<std::uint8_t>;

// OnReferenceError casts the jpeg_error_mgr pointer it is given back to this struct, so manager
// has to stay the first member; anything placed before it would make the cast read the wrong jump
// buffer.
struct ReferenceFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its stock handler ends the process. Jumping out
// turns a bad file into a false return instead. The jump lands in whichever setjmp last filled the
// buffer, so a function that calls libjpeg arms its own before the call: the frame of an earlier
// one is already gone.
[[noreturn]] void OnReferenceError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ReferenceFailure*>(info->err)->jump, 1);
}

// Takes the place of the stock handler for warnings and trace messages, so damaged data neither
// prints to stderr nor adds to libjpeg's warning count.
void IgnoreMessage(j_common_ptr, int) {}

// Ties a decompressor and its error handler into one object. info.err points at failure inside the
// same object, and the destructor releases what info owns, so a copy would point into its source
// and release the same memory twice; hence the deleted copies.
class ReferenceDecoder {
public:
    ReferenceDecoder() {
        jpeg_std_error(&failure.manager);
        // The overrides come after jpeg_std_error, which fills in every handler and would undo
        // them. info.err in turn is set before jpeg_create_decompress, which already reports its
        // errors through it.
        failure.manager.error_exit = OnReferenceError;
        failure.manager.emit_message = IgnoreMessage;
        info.err = &failure.manager;
        jpeg_create_decompress(&info);
    }
    // This also frees the saved marker list, so data taken from it has to be copied out while the
    // decoder lives.
    ~ReferenceDecoder() { jpeg_destroy_decompress(&info); }
    ReferenceDecoder(const ReferenceDecoder&) = delete;
    ReferenceDecoder& operator=(const ReferenceDecoder&) = delete;

    jpeg_decompress_struct info{};
    ReferenceFailure failure{};
};

// Pixels per metre for a density, worked out here from the JFIF units.
std::optional<ImageMetadata::Resolution> ReferenceResolution(const jpeg_decompress_struct& info) {
    // Without a JFIF header, or with a zero density on either axis, there is no resolution to
    // report.
    if (info.saw_JFIF_marker == 0 || info.X_density == 0 || info.Y_density == 0) {
        return std::nullopt;
    }
    // Unit 1 counts dots per inch and unit 2 dots per centimetre. 300 per inch is 300 / 0.0254 =
    // 11811.02, which rounds to 11811; 72 per inch is 2834.6, which rounds to 2835.
    if (info.density_unit == 1 || info.density_unit == 2) {
        const double unitsPerMetre = info.density_unit == 1 ? 1 / 0.0254 : 100.0;
        return ImageMetadata::Resolution{static_cast<std::uint32_t>(std::lround(info.X_density * unitsPerMetre)),
                                         static_cast<std::uint32_t>(std::lround(info.Y_density * unitsPerMetre)),
                                         true};
    }
    // With no physical unit the two numbers only give a pixel shape. Equal numbers mean square
    // pixels and count as no resolution, while 3 and 2 are kept as they are with perMetre false.
    if (info.X_density == info.Y_density) {
        return std::nullopt;
    }
    return ImageMetadata::Resolution{info.X_density, info.Y_density, false};
}

// Kept apart from LibjpegMetadata so that setjmp sits in a frame with no objects to destroy, since
// a longjmp past live destructors is undefined. jpeg_mem_src does not copy, so the file's bytes
// must outlive the reading.
bool ReadHeader(ReferenceDecoder* decoder, const Bytes* file) {
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    jpeg_mem_src(&decoder->info, file->data(), static_cast<unsigned long>(file->size()));
    // libjpeg drops these markers unless told to keep them before the header is read. The 0xFFFF
    // limit is above the 65533 bytes a segment can carry, so none is cut short, and the ICC reader
    // works from the saved APP2 list.
    for (const int marker : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_COM}) {
        jpeg_save_markers(&decoder->info, marker, 0xFFFF);
    }
    jpeg_read_header(&decoder->info, TRUE);
    return true;
}

// Returns false only when libjpeg raises an error. A missing or malformed profile still returns
// true and leaves the output as it was, which for LibjpegMetadata is empty.
bool ReadProfile(ReferenceDecoder* decoder, Bytes* profile) {
    if (setjmp(decoder->failure.jump)) {
        return false;
    }
    JOCTET* data = nullptr;
    unsigned int length = 0;
    if (jpeg_read_icc_profile(&decoder->info, &data, &length) != 0) {
        profile->assign(data, data + length);
    }
    // libjpeg hands the profile over in malloc memory that belongs to the caller. When there was
    // no profile the pointer is still null and free does nothing.
    std::free(data);
    return true;
}

// What libjpeg finds in the header of `file`: its saved APP1, APP2 and COM
// markers, its ICC reader's profile and its JFIF fields.
ImageMetadata LibjpegMetadata(const Bytes& file) {
    ReferenceDecoder decoder;
    ImageMetadata metadata;
    if (!ReadHeader(&decoder, &file)) {
        ADD_FAILURE() << "libjpeg cannot read the fixture's header";
        return metadata;
    }
    const Bytes exifPrefix = {'E', 'x', 'i', 'f', 0, 0};
    // The list runs in file order, so comments are gathered in the order they stand in the file.
    // The first Exif block with content wins, as later ones find exif already filled. The size
    // test comes before the prefix comparison, which would otherwise read past a short segment.
    for (jpeg_saved_marker_ptr marker = decoder.info.marker_list; marker != nullptr; marker = marker->next) {
        const Bytes data(marker->data, marker->data + marker->data_length);
        if (marker->marker == JPEG_APP0 + 1 && metadata.exif.empty() && data.size() >= 6 &&
            std::equal(exifPrefix.begin(), exifPrefix.end(), data.begin())) {
            metadata.exif.assign(data.begin() + 6, data.end());
        } else if (marker->marker == JPEG_COM) {
            metadata.texts.push_back({"Comment", std::string(data.begin(), data.end()), false});
        }
    }
    EXPECT_TRUE(ReadProfile(&decoder, &metadata.iccProfile));
    metadata.resolution = ReferenceResolution(decoder.info);
    return metadata;
}

// An ASSERT here leaves only this function, not the test that called it. The size check protects
// the indexing in the loop, and the has_value check the dereferences below it.
void ExpectSameMetadata(const ImageMetadata& got, const ImageMetadata& want) {
    EXPECT_EQ(got.exif, want.exif);
    EXPECT_EQ(got.iccProfile, want.iccProfile);
    ASSERT_EQ(got.texts.size(), want.texts.size());
    for (std::size_t i = 0; i < got.texts.size(); ++i) {
        EXPECT_EQ(got.texts[i].keyword, want.texts[i].keyword);
        EXPECT_EQ(got.texts[i].text, want.texts[i].text);
    }
    ASSERT_EQ(got.resolution.has_value(), want.resolution.has_value());
    if (want.resolution) {
        EXPECT_EQ(got.resolution->x, want.resolution->x);
        EXPECT_EQ(got.resolution->y, want.resolution->y);
        EXPECT_EQ(got.resolution->perMetre, want.resolution->perMetre);
    }
}

using test_support::Segment;

// Builds a fresh vector, so a caller may assign the result back to one of the arguments, as the
// header-building loops do.
Bytes Joined(const Bytes& head, const Bytes& tail) {
    Bytes joined(head.size() + tail.size());
    std::copy(head.begin(), head.end(), joined.begin());
    std::copy(tail.begin(), tail.end(), joined.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return joined;
}

// The payload of an APP2 profile segment: a 12-byte signature with its closing zero, the piece's
// number counted from 1, the number of pieces, then the data. Nothing is checked, so the tests can
// also make impossible numbering such as piece 0 or a count of 0.
Bytes IccPiece(int sequence, int count, const Bytes& data) {
    return Joined({'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, static_cast<std::uint8_t>(sequence),
                   static_cast<std::uint8_t>(count)},
                  data);
}

// Neither 19 nor 11 is a multiple of 8, so the right and bottom blocks are only partly covered by
// the picture. The last test makes the same picture again with the same size and the same final
// argument 5, and the two have to stay in step.
test_support::JpegFixture SmallRgbFixture() {
    test_support::JpegFixture fixture;
    fixture.width = 19;
    fixture.height = 11;
    fixture.colorSpace = JCS_RGB;
    fixture.quality = 92;
    const filter_host::RgbImage picture = test_support::RandomPicture(fixture.width, fixture.height, 5);
    for (std::int32_t y = 0; y < fixture.height; ++y) {
        for (std::int32_t x = 0; x < fixture.width; ++x) {
            // RgbImage rows hold blue first, while the fixture's samples are declared JCS_RGB, so
            // the bytes are swapped here.
            const std::uint8_t* bgr = picture.TopDownRow(y) + 3 * x;
            fixture.samples.insert(fixture.samples.end(), {bgr[2], bgr[1], bgr[0]});
        }
    }
    return fixture;
}

// The header segments of a file libjpeg wrote (each whole, marker and length
// included) and the rest from the start of scan: libjpeg writes no fill
// bytes and no stand-alone markers before its first scan.
struct SplitFile {
    std::vector<Bytes> segments;
    Bytes scans;
};

// Walks from just after the two-byte start marker to the start of scan, 0xDA. It does no bounds
// checks and so needs a complete JPEG. A segment's length counts its own two bytes but not the
// marker: a stored length of 16 means 18 bytes in the file.
SplitFile Split(const Bytes& file) {
    SplitFile split;
    std::size_t at = 2;
    while (file[at + 1] != 0xDA) {
        const std::size_t length = static_cast<std::size_t>(file[at + 2]) << 8 | file[at + 3];
        split.segments.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                    file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        at += 2 + length;
    }
    split.scans.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    return split;
}

TEST(JpegMarkersAgainstLibjpeg, MetadataSpreadThroughARealHeaderReadsAsLibjpegReadsIt) {
    test_support::JpegFixture plain = SmallRgbFixture();
    // The test puts in its own JFIF segment, which must be the only one.
    plain.jfifHeader = false;
    const SplitFile split = Split(test_support::EncodeJpegFixture(plain));
    ASSERT_GE(split.segments.size(), 4u) << "tables, the frame and the Huffman tables";

    // A big-endian TIFF block with a single entry, orientation 8.
    Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0};
    Bytes profile(70000);
    std::iota(profile.begin(), profile.end(), std::uint8_t{3});
    // A segment holds at most 65535 bytes including its length; less 2 for the length and 14 for
    // the ICC header, 65519 remain. The 70000 bytes therefore split into 65519 and 4481.
    const Bytes firstPiece(profile.begin(), profile.begin() + 65519);
    const Bytes secondPiece(profile.begin() + 65519, profile.end());
    // The JFIF density is 0x012C = 300 across and 0x48 = 72 down, in dots per inch, so swapped
    // axes would show. The two comments differ so that their order shows too.
    const std::vector<Bytes> parts = {
        Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0x01, 0x2C, 0x00, 0x48, 0, 0}),
        Segment(0xE1, Joined({'E', 'x', 'i', 'f', 0, 0}, tiff)),
        Segment(0xE2, IccPiece(2, 2, secondPiece)),
        Segment(0xE2, IccPiece(1, 2, firstPiece)),
        Segment(0xFE, {'o', 'n', 'e'}),
        Segment(0xFE, {'t', 'w', 'o'}),
    };
    // next_permutation visits every order only when it starts from the sorted one. Permuting
    // distinct indices gives 6! = 720 orders and avoids moving the large segments about.
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::size_t files = 0;
    do {
        // Each ordering once with the metadata before the tables, once with
        // it spread among them, as far as the frame and past it.
        for (std::size_t spread = 0; spread < 2; ++spread) {
            Bytes file = {0xFF, 0xD8};
            std::size_t nextPart = 0;
            for (const Bytes& segment : split.segments) {
                // In the spread round two parts go before each table or frame segment, so the six
                // parts are used up before the third; in the other round all six go before the
                // first.
                const std::size_t before = spread == 0 ? parts.size() : 2;
                for (std::size_t i = 0; i < before && nextPart < parts.size(); ++i) {
                    file = Joined(file, parts[order[nextPart++]]);
                }
                file = Joined(file, segment);
            }
            while (nextPart < parts.size()) {
                file = Joined(file, parts[order[nextPart++]]);
            }
            file = Joined(file, split.scans);
            ++files;
            SCOPED_TRACE(files);
            const ImageMetadata reference = LibjpegMetadata(file);
            // Checks the reference against the known profile, so that two readers both finding
            // nothing cannot pass as agreement.
            ASSERT_EQ(reference.iccProfile, profile) << "the fixture is what it means to be";
            ExpectSameMetadata(filter_host::ReadJpegMetadata(file.data(), file.size()), reference);
            // The first mismatch ends the test, as the comparison does not stop it and up to 1440
            // files could repeat the same failure.
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(files, 2u * 720u);
}

TEST(JpegMarkersAgainstLibjpeg, ProfilePiecesGoodAndBadAsLibjpegsIccReaderTakesThem) {
    const Bytes a = {1, 2, 3, 4};
    const Bytes b = {5, 6};
    // Covers pieces in order and reversed, missing, repeated, disagreeing on the count, numbered 0
    // or beyond the count, with a count of 0, and without data. The last case has a 13-byte
    // payload, one short of a full ICC header, ahead of a valid piece. No expected results are
    // listed: libjpeg's reader decides each one.
    const std::vector<std::vector<Bytes>> cases = {
        {IccPiece(1, 2, a), IccPiece(2, 2, b)},
        {IccPiece(2, 2, b), IccPiece(1, 2, a)},
        {IccPiece(1, 2, a)},
        {IccPiece(2, 2, b)},
        {IccPiece(1, 2, a), IccPiece(1, 2, a), IccPiece(2, 2, b)},
        {IccPiece(1, 2, a), IccPiece(1, 2, a), IccPiece(1, 2, a), IccPiece(2, 2, b)},
        {IccPiece(1, 2, a), IccPiece(2, 3, b)},
        {IccPiece(0, 2, a), IccPiece(2, 2, b)},
        {IccPiece(1, 1, a), IccPiece(2, 1, b)},
        {IccPiece(1, 0, a)},
        {IccPiece(1, 2, {}), IccPiece(2, 2, {})},
        {{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1}, IccPiece(1, 1, a)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        test_support::JpegFixture fixture = SmallRgbFixture();
        for (const Bytes& piece : cases[i]) {
            fixture.markers.push_back({JPEG_APP0 + 2, piece});
        }
        const Bytes file = test_support::EncodeJpegFixture(fixture);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(filter_host::ReadJpegMetadata(file.data(), file.size()).iccProfile, LibjpegMetadata(file).iccProfile);
    }
}

// A TIFF block with the orientation and a camera's name, as phones write.
Bytes PhoneExif() {
    // Little-endian. The 8-byte header, 2-byte entry count, two 12-byte entries and 4-byte
    // next-directory offset add up to 38, where the name starts; at 6 bytes it is too long to sit
    // inside its entry.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,
            0x0F, 0x01, 2, 0, 6, 0, 0, 0, 38, 0, 0, 0,  // Make, ASCII, 6 bytes at 38
            0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,   // Orientation 6
            0, 0, 0, 0, 'P', 'h', 'o', 'n', 'e', 0};
}

TEST(JpegMarkersAgainstLibjpeg, APictureWithMetadataIsTheFileLibjpegWritesWithTheSameMarkers) {
    // Too long for two segments: it takes pieces of 65519, 65519 and 8962 bytes, so the files
    // match only if both writers split it at the same places.
    Bytes profile(140000);
    std::iota(profile.begin(), profile.end(), std::uint8_t{9});
    // The densities go to libjpeg and the resolution to EncodeJpeg, and both must end up as the
    // same JFIF fields. 11811 per metre times 0.0254 is 299.9994, back to 300 per inch; 2835 gives
    // 72.009, back to 72.
    struct Case {
        const char* name;
        int densityUnit;
        int xDensity;
        int yDensity;
        std::optional<ImageMetadata::Resolution> resolution;
        bool withMetadata;
        bool gray;
        bool progressive;
    };
    const std::vector<Case> cases = {
        {"300 dots per inch and everything", 1, 300, 300, ImageMetadata::Resolution{11811, 11811, true}, true, false,
         false},
        {"a 3:2 pixel ratio", 0, 3, 2, ImageMetadata::Resolution{3, 2, false}, true, false, false},
        {"no metadata at all", 0, 1, 1, std::nullopt, false, false, false},
        {"grayscale", 1, 72, 72, ImageMetadata::Resolution{2835, 2835, true}, true, true, false},
        {"progressive", 1, 300, 300, ImageMetadata::Resolution{11811, 11811, true}, true, false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        test_support::JpegFixture fixture = SmallRgbFixture();
        filter_host::RgbImage picture = test_support::RandomPicture(fixture.width, fixture.height, 5);
        if (test.gray) {
            // Three equal channels, written as one.
            fixture.components = 1;
            fixture.colorSpace = JCS_GRAYSCALE;
            fixture.samples.clear();
            for (std::int32_t y = 0; y < picture.height; ++y) {
                std::uint8_t* row = picture.TopDownRow(y);
                for (std::int32_t x = 0; x < picture.width; ++x) {
                    // Copies the first byte of the pixel, blue, over the other two, and the same
                    // value becomes the fixture's single sample.
                    row[3 * x + 1] = row[3 * x + 2] = row[3 * x];
                    fixture.samples.push_back(row[3 * x]);
                }
            }
            picture.grayscale = true;
        }
        fixture.progressive = test.progressive;
        fixture.densityUnit = test.densityUnit;
        fixture.xDensity = test.xDensity;
        fixture.yDensity = test.yDensity;
        picture.metadata.resolution = test.resolution;
        if (test.withMetadata) {
            // The comparison is by bytes, so segment order counts: Exif first, then the profile,
            // then the comments in their given order.
            fixture.markers = {{JPEG_APP0 + 1, Joined({'E', 'x', 'i', 'f', 0, 0}, PhoneExif())}};
            fixture.iccProfile = profile;
            fixture.markersAfterProfile = {{JPEG_COM, {'f', 'i', 'r', 's', 't'}}, {JPEG_COM, {'s', 'e', 'c'}}};
            picture.metadata.exif = PhoneExif();
            picture.metadata.iccProfile = profile;
            picture.metadata.texts = {{"Comment", "first", false}, {"Comment", "sec", false}};
        }
        const Bytes reference = test_support::EncodeJpegFixture(fixture);
        ASSERT_FALSE(reference.empty());
        filter_host::JpegWriteOptions options;
        // The quality sets the quantisation tables, so both writers need the same one for their
        // bytes to agree.
        options.quality = fixture.quality;
        options.progressive = test.progressive;
        // Comparing inside EXPECT_TRUE reports a mismatch without printing the contents of either
        // file.
        EXPECT_TRUE(filter_host::EncodeJpeg(picture, options) == reference);
    }
}

}  // namespace
