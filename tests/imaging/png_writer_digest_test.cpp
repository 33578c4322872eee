// Digests of the files libpng writes for a few fixed pictures when it lays
// out every chunk but the image data: the PNG writer, which lays the chunks
// out itself, must give the same bytes, on any number of threads.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "png_codec.h"
#include "worker_pool.h"

namespace {

using filter_host::ImageMetadata;
using filter_host::RgbImage;
using Bytes = std::vector<std::uint8_t>;

// FNV-1a, 64 bits, over the whole file.
std::uint64_t Digest(const Bytes& bytes) {
    // The starting value is also the digest of an empty input, since the loop then never runs.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const std::uint8_t byte : bytes) {
        // The exclusive or comes before the multiplication, which is what makes this the 1a
        // variant. The product wraps modulo 2^64, as unsigned arithmetic guarantees.
        hash = (hash ^ byte) * 0x100000001B3ull;
    }
    return hash;
}

// A small linear congruential generator, so that the pictures are the same
// with any standard library.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state(seed) {}
    std::uint8_t Next() {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat quickly;
        // the lowest just alternates.
        return static_cast<std::uint8_t>(state >> 24);
    }

private:
    std::uint32_t state;
};

// Shading with a little noise, so that the filters and the compressor all
// have work and the rows span several segments.
RgbImage ShadedPicture(std::int32_t width, std::int32_t height, std::uint32_t seed, bool gray) {
    RgbImage image(width, height);
    Noise noise(seed);
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.TopDownRow(y);
        for (std::int32_t x = 0; x < width; ++x) {
            // Multiplying before dividing keeps the slope in integers. The sum stays within a
            // byte: at most 199 + 49 + 7 = 255.
            const int shade = (x * 200) / width + (y * 50) / height + (noise.Next() & 7);
            for (int c = 0; c < 3; ++c) {
                // Gray draws no further noise, so its three channels stay equal. In colour the
                // third channel can reach 255 + 40 + 3 = 298, which the mask below wraps to 42.
                // Adding or dropping a draw shifts all later noise and so changes the digests.
                const int value = gray ? shade : shade + c * 20 + (noise.Next() & 3);
                row[3 * x + c] = static_cast<std::uint8_t>(value & 0xFF);
            }
        }
    }
    image.grayscale = gray;
    return image;
}

// Overwrites four bytes in place; the vector must already reach at + 4.
void PutBigEndian(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// A monitor profile's header with an empty tag table and noise after it.
Bytes Profile(const char* colourSpace) {
    Bytes profile(132 + 400, 0);
    Noise noise(99);
    // Noise starts after the 128-byte header and the four-byte tag count, which stays zero.
    for (std::size_t i = 132; i < profile.size(); ++i) {
        profile[i] = noise.Next();
    }
    PutBigEndian(profile, 0, static_cast<std::uint32_t>(profile.size()));
    PutBigEndian(profile, 8, 0x02100000);
    std::copy_n("mntr", 4, profile.begin() + 12);
    // Exactly four characters are copied, so shorter names need their padding space, as in "RGB ".
    std::copy_n(colourSpace, 4, profile.begin() + 16);
    std::copy_n("XYZ ", 4, profile.begin() + 20);
    std::copy_n("acsp", 4, profile.begin() + 36);
    // The D50 white point in 16.16 fixed point: 0xF6D6 / 65536 is about 0.9642, then 1.0 and
    // 0.8249.
    PutBigEndian(profile, 68, 0x0000F6D6);
    PutBigEndian(profile, 72, 0x00010000);
    PutBigEndian(profile, 76, 0x0000D32D);
    return profile;
}

ImageMetadata EveryChunk(const char* colourSpace) {
    ImageMetadata metadata;
    metadata.iccProfile = Profile(colourSpace);
    // A little-endian TIFF block: the directory at offset 8 has one entry, tag 0x0112
    // (orientation), a single short of value 6, and no directory follows.
    metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    // 11811 dots per metre is about 300 per inch.
    metadata.resolution = ImageMetadata::Resolution{11811, 11811, true};
    std::string longText;
    for (int i = 0; i < 300; ++i) {
        longText += "line " + std::to_string(i) + " of a long comment\n";
    }
    // The flag is true just for the texts holding UTF-8 beyond ASCII. "Title" is split before its
    // last letter because the hex escape would otherwise take the "e" as another digit.
    metadata.texts = {{"Comment", "short and plain", false},
                      {"Description", longText, false},
                      {"Title", "gr\xC3\xBC\xC3\x9F" "e", true},
                      {"Author", longText + "\xC3\xA9", true}};
    return metadata;
}

ImageMetadata ColourChunks() {
    ImageMetadata metadata;
    metadata.srgbIntent = 0;
    // Gamma and chromaticities are stored times 100000: 45455 is 1/2.2, and the pairs are white,
    // red, green and blue, so white is 0.3127, 0.3290.
    metadata.gamma = 45455;
    metadata.chromaticities = std::array<std::uint32_t, 8>{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    metadata.resolution = ImageMetadata::Resolution{2, 3, false};
    return metadata;
}

struct DigestCase {
    const char* name;
    RgbImage picture;
    int level;
    std::uint64_t digest;
};

// The digests cover compressed bytes, so a change in the compressor's choices alters them even
// where the pixels decode alike.
std::vector<DigestCase> DigestCases() {
    std::vector<DigestCase> cases;
    const RgbImage rgb = ShadedPicture(700, 300, 1, false);
    const RgbImage gray = ShadedPicture(333, 1000, 2, true);
    cases.push_back({"rgb level 0", rgb, 0, 0xc7fa0ad4fe7ac3c3ull});
    cases.push_back({"rgb level 1", rgb, 1, 0x1218d59263f66f1bull});
    cases.push_back({"rgb level 6", rgb, 6, 0x2fb68863d264d8f1ull});
    cases.push_back({"rgb level 9", rgb, 9, 0x1250956059d94705ull});
    cases.push_back({"gray level 6", gray, 6, 0x3771b94835bfad02ull});
    RgbImage rgbWithAll = ShadedPicture(37, 23, 3, false);
    rgbWithAll.metadata = EveryChunk("RGB ");
    cases.push_back({"rgb with every chunk", rgbWithAll, 6, 0xd9b9bc5696383fd7ull});
    RgbImage grayWithAll = ShadedPicture(41, 19, 4, true);
    // The profile's colour space has to suit the picture, hence "GRAY" here and "RGB " above.
    grayWithAll.metadata = EveryChunk("GRAY");
    cases.push_back({"gray with every chunk", grayWithAll, 3, 0xcd478a9bab7fbc92ull});
    RgbImage colour = ShadedPicture(64, 64, 5, false);
    colour.metadata = ColourChunks();
    cases.push_back({"colour chunks", colour, 9, 0xdcf36f1594a9fcbfull});
    return cases;
}

TEST(PngWriterDigests, EachFixedPictureGivesTheRecordedFileOnAnyNumberOfThreads) {
    filter_host::WorkerPool pool(4);
    for (const DigestCase& entry : DigestCases()) {
        SCOPED_TRACE(entry.name);
        // The cast gives both list elements one type, without which the braced list could not be
        // deduced.
        for (filter_host::WorkerPool* workers : {static_cast<filter_host::WorkerPool*>(nullptr), &pool}) {
            filter_host::PngWriteOptions options;
            options.compressionLevel = entry.level;
            options.workers = workers;
            const std::uint64_t digest = Digest(filter_host::EncodePng(entry.picture, options));
            // Room for "0x", 16 digits and the terminator, 19 characters; the zero-padded form can
            // be compared directly with the table's constants.
            char shown[32];
            std::snprintf(shown, sizeof shown, "0x%016llx", static_cast<unsigned long long>(digest));
            EXPECT_EQ(digest, entry.digest) << "got " << shown;
        }
    }
}

}  // namespace
