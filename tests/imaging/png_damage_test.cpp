// Damaged and unusual PNG files, each built from a sound one chunk by chunk,
// read by our reader and by libpng: the table says what each reader does, and
// why where they differ; and the metadata both read from the same chunks,
// and the chunks both write for the same metadata.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "libpng_codec.h"
#include "png_codec.h"
#include "worker_pool.h"

namespace {

using filter_host::ImageError;
using filter_host::ImageMetadata;
using filter_host::RgbImage;
using Bytes = std::vector<std::uint8_t>;

// The length and the CRC are not stored here. FileOf works them out from type and data, so an
// edited chunk is still well formed around its changed contents.
struct Chunk {
    std::string type;
    Bytes data;
    bool badCrc = false;
};

// The highest byte goes first, as PNG wants it: 500 is appended as 0, 0, 1, 244.
void PutBigEndian32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Each chunk is written as length, type, data and CRC behind the eight-byte signature. Neither
// order nor contents are checked, which lets the tables below build files that break the rules.
Bytes FileOf(const std::vector<Chunk>& chunks) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Chunk& chunk : chunks) {
        PutBigEndian32(png, static_cast<std::uint32_t>(chunk.data.size()));
        png.insert(png.end(), chunk.type.begin(), chunk.type.end());
        png.insert(png.end(), chunk.data.begin(), chunk.data.end());
        // The CRC covers the type and the data but not the length. Exactly four bytes are read
        // from type, so it must hold at least that many.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.type.data()), 4);
        if (!chunk.data.empty()) {  // zlib answers 0 for no data at all
            crc = crc32(crc, chunk.data.data(), static_cast<uInt>(chunk.data.size()));
        }
        // Flipping the lowest bit guarantees a wrong CRC, whatever the right one is.
        PutBigEndian32(png, static_cast<std::uint32_t>(crc) ^ (chunk.badCrc ? 1u : 0u));
    }
    return png;
}

// compressBound gives the worst-case size for the buffer, and compress2 replaces size with the
// bytes really used, to which the buffer is then trimmed. The result is a zlib stream with a
// two-byte header and a four-byte checksum at its end; several damage cases edit exactly those
// bytes.
Bytes Compressed(const Bytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

// An 8 x 8 RGB picture, stored as IHDR, then the image data in three IDAT
// chunks, then IEND; `rows` are the filtered rows the stream holds.
Bytes SoundRows() {
    Bytes rows;
    for (int y = 0; y < 8; ++y) {
        // The first byte of a row is its filter type. Eight rows take the types 0, 1, 2, 3, 4, 0,
        // 1, 2, so each of the five PNG filters is undone at least once.
        rows.push_back(static_cast<std::uint8_t>(y % 5));
        for (int i = 0; i < 24; ++i) {
            // Values wrap at 256: the last byte is 7 * 31 + 23 * 7 = 378, stored as 122. A row is
            // 25 bytes and the picture 200.
            rows.push_back(static_cast<std::uint8_t>(y * 31 + i * 7));
        }
    }
    return rows;
}

Bytes Header(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colourType,
             std::uint8_t interlace = 0) {
    // The 13 bytes are width at 0, height at 4, then depth, colour type, compression, filter and
    // interlace method at 8 to 12. The damage cases change single fields by these offsets.
    Bytes data;
    PutBigEndian32(data, width);
    PutBigEndian32(data, height);
    data.insert(data.end(), {depth, colourType, 0, 0, interlace});
    return data;
}

// The cases below count on these positions: 0 is IHDR, 1 to 3 are the image data and 4 is IEND.
std::vector<Chunk> SoundChunks(const Bytes& stream) {
    // The division rounds down and the last piece takes what remains: 100 bytes would split into
    // 33, 33 and 34.
    const std::size_t third = stream.size() / 3;
    return {{"IHDR", Header(8, 8, 8, 2)},
            {"IDAT", Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(third))},
            {"IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(third),
                           stream.begin() + static_cast<std::ptrdiff_t>(2 * third))},
            {"IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(2 * third), stream.end())},
            {"IEND", {}}};
}

// A message is filled in just when our reader refuses, and a picture just when its reader
// succeeds. The flags have to be looked at before the pictures.
struct Verdicts {
    bool oursRead = false;
    bool theirsRead = false;
    std::string ourMessage;
    RgbImage ours;
    RgbImage theirs;
};

// Ours on this thread alone and on a pool, which must agree.
Verdicts ReadBoth(const Bytes& file) {
    Verdicts verdicts;
    try {
        verdicts.ours = filter_host::ReadPng(file.data(), file.size());
        verdicts.oursRead = true;
    } catch (const ImageError& error) {
        verdicts.ourMessage = error.what();
    }
    filter_host::WorkerPool pool(3);
    try {
        const RgbImage onThePool = filter_host::ReadPng(file.data(), file.size(), {}, &pool);
        // A file read on the pool must also have been read without it, and to the same pixels.
        EXPECT_TRUE(verdicts.oursRead && onThePool.pixels == verdicts.ours.pixels);
    } catch (const ImageError& error) {
        // The comparison is of text, as one side is a std::string. Had the first read succeeded,
        // ourMessage would be empty and this would fail, so a refusal on the pool alone is noticed
        // too.
        EXPECT_EQ(error.what(), verdicts.ourMessage);
    }
    try {
        // libpng's own wording is not kept; the tests compare whether it refuses, not why.
        verdicts.theirs = test_support::ReadPngWithLibpng(file.data(), file.size());
        verdicts.theirsRead = true;
    } catch (const ImageError&) {
    }
    return verdicts;
}

// There is no value for a file that our reader alone accepts, so such a difference cannot be
// listed and fails the test.
enum class Outcome {
    BothRead,     // the same pixels
    BothRefuse,
    OnlyLibpngReads,  // a damage libpng lets pass; the case says why we do not
};

struct DamageCase {
    const char* name;
    // The bytes are built when the case runs, so each entry has to own whatever it needs for that.
    std::function<Bytes()> file;
    Outcome outcome;
    // This is searched for inside the whole message. An empty string is found in any message, so
    // such a case pins the refusal but not its wording.
    const char* message;  // part of our refusal
};

std::vector<DamageCase> DamageCases() {
    const Bytes rows = SoundRows();
    const Bytes stream = Compressed(rows);
    // Both lambdas capture by value, because the functions they make are called after this one has
    // returned. The edit is applied before FileOf computes lengths and CRCs, so changed data still
    // carries a matching CRC and the reader meets the intended damage instead of a CRC error. A
    // case that wants a wrong CRC sets badCrc.
    const auto edited = [stream](std::function<void(std::vector<Chunk>&)> edit) {
        return [stream, edit] {
            std::vector<Chunk> chunks = SoundChunks(stream);
            edit(chunks);
            return FileOf(chunks);
        };
    };
    const Bytes sound = FileOf(SoundChunks(stream));
    std::vector<DamageCase> cases = {
        {"sound", [sound] { return sound; }, Outcome::BothRead, ""},
        {"bad CRC in IHDR", edited([](auto& c) { c[0].badCrc = true; }), Outcome::BothRefuse, "CRC of the IHDR"},
        {"bad CRC in IDAT", edited([](auto& c) { c[2].badCrc = true; }), Outcome::BothRefuse, "CRC of the IDAT"},
        {"bad CRC in IEND", edited([](auto& c) { c[4].badCrc = true; }), Outcome::BothRefuse, "CRC of the IEND"},
        {"bad CRC in an ancillary chunk: skipped by both",
         edited([](auto& c) { c.insert(c.begin() + 1, Chunk{"tEXt", {'a', 0, 'b'}, true}); }), Outcome::BothRead, ""},
        {"damaged zlib stream", edited([](auto& c) { c[2].data[0] ^= 0xFF; }), Outcome::BothRefuse, "image data"},
        {"no IDAT", edited([](auto& c) { c.erase(c.begin() + 1, c.begin() + 4); }), Outcome::BothRefuse, "no image data"},
        {"an IDAT missing", edited([](auto& c) { c.erase(c.begin() + 2); }), Outcome::BothRefuse, "image data"},
        {"stream cut before its checksum",
         edited([](auto& c) { c[3].data.resize(c[3].data.size() - 4); }), Outcome::BothRefuse, "ends before"},
        {"wrong checksum", edited([](auto& c) { c[3].data.back() ^= 1; }), Outcome::BothRefuse, "damaged"},
        {"a zlib header asking for a preset dictionary",
         edited([](auto& c) {
             Bytes& first = c[1].data;
             // The upper two bits, the compression level, are kept and 0x20 is set, which
             // announces a preset dictionary.
             const unsigned flags = (first[1] & 0xC0u) | 0x20u;
             // The low five bits must make the two header bytes, read as one number, a multiple of
             // 31, or the header would be refused for that instead. A header of 0x78 0x9C gives
             // flags 0xA0; 0x78A0 leaves 4, so 27 is added and 0x78BB is 31 * 997. The outer
             // remainder turns 31 into 0 when nothing is missing.
             first[1] = static_cast<std::uint8_t>(flags | ((31 - ((unsigned{first[0]} << 8) | flags) % 31) % 31));
             // A header with that bit set is followed by a four-byte dictionary identifier, so one
             // is put in before the compressed data.
             first.insert(first.begin() + 2, {0, 0, 0, 1});
         }),
         Outcome::BothRefuse, "damaged"},
        {"a zlib header with a window beyond 32 KiB",
         edited([](auto& c) {
             Bytes& first = c[1].data;
             // The low half, 8, means deflate. The high half is the window's exponent less 8, so 8
             // asks for 64 KiB where 7, for 32 KiB, is the highest allowed.
             first[0] = 0x88;
             const unsigned flags = first[1] & 0xE0u;
             // The check bits are worked out again for the new first byte, so that the window is
             // the fault to be found and not the header's checksum.
             first[1] = static_cast<std::uint8_t>(flags | ((31 - ((unsigned{first[0]} << 8) | flags) % 31) % 31));
         }),
         Outcome::BothRefuse, "damaged"},
        {"more image data than the picture",
         [rows] {
             Bytes more = rows;
             // Twenty-five bytes are one more row, filter byte included. They are added before
             // compression, so the zlib stream is sound and just its length is wrong.
             more.insert(more.end(), rows.begin(), rows.begin() + 25);
             return FileOf(SoundChunks(Compressed(more)));
         },
         // libpng warns of extra compressed data and reads the rows it needs.
         Outcome::OnlyLibpngReads, "more than the picture"},
        {"less image data than the picture",
         [rows] { return FileOf(SoundChunks(Compressed(Bytes(rows.begin(), rows.end() - 25)))); },
         Outcome::BothRefuse, "ends before"},
        {"an IDAT after another chunk that follows the image data",
         edited([](auto& c) {
             c.insert(c.begin() + 4, Chunk{"tEXt", {'a', 0, 'b'}});
             // Position 5 lies behind the text chunk inserted a line earlier and before IEND. The
             // chunk is empty, so it is refused for its place and not for its contents.
             c.insert(c.begin() + 5, Chunk{"IDAT", {}});
         }),
         // libpng ignores image data once it has the picture.
         Outcome::OnlyLibpngReads, "more image data after other chunks"},
        {"IEND before the image data", edited([](auto& c) { std::swap(c[1], c[4]); }), Outcome::BothRefuse, ""},
        {"IHDR not first", edited([](auto& c) { c.insert(c.begin(), Chunk{"tEXt", {'a', 0, 'b'}}); }),
         Outcome::BothRefuse, "not IHDR"},
        {"an unknown ancillary chunk before IHDR: skipped by both",
         edited([](auto& c) { c.insert(c.begin(), Chunk{"else", {1, 2}}); }), Outcome::BothRead, ""},
        {"a second IHDR", edited([](auto& c) { c.insert(c.begin() + 1, c[0]); }), Outcome::BothRefuse, "second IHDR"},
        {"PLTE after the image data",
         edited([](auto& c) { c.insert(c.begin() + 4, Chunk{"PLTE", {1, 2, 3}}); }),
         // libpng ignores a palette an RGB picture did not need to have.
         Outcome::OnlyLibpngReads, "PLTE chunk after the image data"},
        {"an empty PLTE", edited([](auto& c) { c.insert(c.begin() + 1, Chunk{"PLTE", {}}); }), Outcome::BothRefuse,
         "empty PLTE"},
        {"an unknown critical chunk", edited([](auto& c) { c.insert(c.begin() + 1, Chunk{"ABCD", {1}}); }),
         Outcome::BothRefuse, "unknown critical chunk ABCD"},
        {"an unknown ancillary chunk", edited([](auto& c) { c.insert(c.begin() + 1, Chunk{"abCD", {1}}); }),
         Outcome::BothRead, ""},
        {"a chunk type that is not letters", edited([](auto& c) { c.insert(c.begin() + 1, Chunk{"ab1D", {1}}); }),
         Outcome::BothRefuse, "four letters"},
        {"bad bit depth", edited([](auto& c) { c[0].data[8] = 7; }), Outcome::BothRefuse, "bit depth 7"},
        {"bad colour type", edited([](auto& c) { c[0].data[9] = 5; }), Outcome::BothRefuse, "colour type 5"},
        {"bad compression method", edited([](auto& c) { c[0].data[10] = 1; }), Outcome::BothRefuse, "compression"},
        {"bad filter method", edited([](auto& c) { c[0].data[11] = 1; }), Outcome::BothRefuse, "filter method"},
        {"bad interlace method", edited([](auto& c) { c[0].data[12] = 2; }), Outcome::BothRefuse, "interlace"},
        {"a short IHDR", edited([](auto& c) { c[0].data.pop_back(); }), Outcome::BothRefuse, "not 13"},
        {"a row filter type of 5", [rows] {
             Bytes bad = rows;
             // Index 25 is the filter byte of the second row, and 5 is one past the highest filter
             // type PNG defines.
             bad[25] = 5;
             return FileOf(SoundChunks(Compressed(bad)));
         }, Outcome::BothRefuse, "filter type"},
        {"a row filter type of 5 in a stream that holds too much", [rows] {
             Bytes bad = rows;
             bad[25] = 5;
             // The surplus row comes after the bad filter type, so two faults compete and the
             // earlier one has to be reported.
             bad.insert(bad.end(), rows.begin(), rows.begin() + 25);
             return FileOf(SoundChunks(Compressed(bad)));
         }, Outcome::BothRefuse, "filter type"},  // the first fault in the file, on a pool too
        {"no IEND", edited([](auto& c) { c.pop_back(); }), Outcome::BothRefuse, "ends before"},
        {"a header far larger than its image data",
         edited([](auto& c) { c[0].data = Header(16000, 16000, 8, 2); }), Outcome::BothRefuse,
         "too short for a picture of this size"},
        {"a palette picture without PLTE", edited([](auto& c) { c[0].data[9] = 3; }), Outcome::BothRefuse, "PLTE"},
    };
    // The signature is 8 bytes and IHDR ends at 33, so 7 cuts the signature, 20 the header's data
    // and 40 the type of the first IDAT. IEND takes 12 bytes, so cutting 13 removes it and the
    // last byte of the CRC before it; cutting 1 shortens the CRC of IEND itself.
    for (std::size_t cut : {std::size_t{7}, std::size_t{20}, std::size_t{40}, sound.size() / 2, sound.size() - 13,
                            sound.size() - 1}) {
        cases.push_back({"cut short", [sound, cut] { return Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(cut)); },
                         Outcome::BothRefuse, ""});
    }
    return cases;
}

TEST(PngDamage, EachDamageIsRefusedAndEveryDifferenceFromLibpngIsListed) {
    for (const DamageCase& entry : DamageCases()) {
        SCOPED_TRACE(entry.name);
        const Verdicts verdicts = ReadBoth(entry.file());
        switch (entry.outcome) {
        case Outcome::BothRead:
            // ASSERT ends the whole test, so later cases do not run after such a failure. The
            // refusal branch uses EXPECT and goes on to the next case.
            ASSERT_TRUE(verdicts.oursRead) << verdicts.ourMessage;
            ASSERT_TRUE(verdicts.theirsRead);
            EXPECT_EQ(verdicts.ours.pixels, verdicts.theirs.pixels);
            break;
        case Outcome::BothRefuse:
        case Outcome::OnlyLibpngReads:
            EXPECT_FALSE(verdicts.oursRead);
            // One comparison serves both outcomes: libpng must read the file exactly when the case
            // says that it alone does.
            EXPECT_EQ(verdicts.theirsRead, entry.outcome == Outcome::OnlyLibpngReads);
            EXPECT_NE(verdicts.ourMessage.find(entry.message), std::string::npos) << verdicts.ourMessage;
            break;
        }
    }
}

// A 4 x 4 picture of the given colour with `extra` chunks before its image
// data and `after` chunks between the image data and IEND.
Bytes PictureWithChunks(bool colour, const std::vector<Chunk>& extra, const std::vector<Chunk>& after = {}) {
    Bytes rows;
    const int channels = colour ? 3 : 1;
    for (int y = 0; y < 4; ++y) {
        // Filter type 0 leaves the bytes as they are, so the pixels are the values pushed below.
        // The largest is 3 * 50 + 11 = 161 and nothing wraps.
        rows.push_back(0);
        for (int i = 0; i < 4 * channels; ++i) {
            rows.push_back(static_cast<std::uint8_t>(y * 50 + i));
        }
    }
    // Colour type 2 is RGB with three bytes a pixel, and 0 is gray with one, in step with the
    // channel count above.
    std::vector<Chunk> chunks = {{"IHDR", Header(4, 4, 8, colour ? 2 : 0)}};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    chunks.push_back({"IDAT", Compressed(rows)});
    chunks.insert(chunks.end(), after.begin(), after.end());
    chunks.push_back({"IEND", {}});
    return FileOf(chunks);
}

// This makes chunk data out of whole numbers: 45455, a gamma of 1/2.2 times 100000, becomes 0, 0,
// 0xB1, 0x8F.
Bytes Be32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const std::uint32_t value : values) {
        PutBigEndian32(out, value);
    }
    return out;
}

// The first zero byte separates keyword and text. Nothing is checked, so an empty keyword or a
// further zero inside the text goes into the chunk as given.
Bytes Text(const std::string& keyword, const std::string& text) {
    Bytes data(keyword.begin(), keyword.end());
    data.push_back(0);
    data.insert(data.end(), text.begin(), text.end());
    return data;
}

// The method byte stands between the keyword's zero and the stream. PNG defines 0, for deflate,
// and another value makes a chunk that a reader cannot unpack by the standard.
Bytes CompressedText(const std::string& keyword, const std::string& text, std::uint8_t method = 0) {
    Bytes data(keyword.begin(), keyword.end());
    data.push_back(0);
    data.push_back(method);
    const Bytes deflated = Compressed(Bytes(text.begin(), text.end()));
    data.insert(data.end(), deflated.begin(), deflated.end());
    return data;
}

Bytes InternationalText(const std::string& keyword, const std::string& text, bool compress) {
    Bytes data(keyword.begin(), keyword.end());
    // After the keyword's zero come the compression flag, method 0, the language en with its zero,
    // and a translated keyword K with its zero. The comparison below looks at neither the language
    // nor the translation.
    data.insert(data.end(), {0, static_cast<std::uint8_t>(compress ? 1 : 0), 0, 'e', 'n', 0, 'K', 0});
    const Bytes body = compress ? Compressed(Bytes(text.begin(), text.end())) : Bytes(text.begin(), text.end());
    data.insert(data.end(), body.begin(), body.end());
    return data;
}

// Four bytes are overwritten in place and the vector does not grow, so at + 4 must not exceed its
// size.
void PutBigEndianAt(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

Bytes ProfileChunk(const Bytes& profile, const std::string& name = "ICC profile") {
    Bytes data(name.begin(), name.end());
    data.push_back(0);
    // The first zero ends the name and the second is the compression method, deflate. An empty
    // name is passed on as it is, which one of the cases uses.
    data.push_back(0);
    const Bytes deflated = Compressed(profile);
    data.insert(data.end(), deflated.begin(), deflated.end());
    return data;
}

// Optional fields are compared with their presence, so a value that one reader has and the other
// lacks is a difference. The dropped message is not compared. A mismatch in the presence of a
// resolution returns at once and leaves the texts unlooked at.
void ExpectSameMetadata(const ImageMetadata& ours, const ImageMetadata& theirs) {
    EXPECT_EQ(ours.iccProfile, theirs.iccProfile);
    EXPECT_EQ(ours.srgbIntent, theirs.srgbIntent);
    EXPECT_EQ(ours.gamma, theirs.gamma);
    EXPECT_EQ(ours.chromaticities, theirs.chromaticities);
    EXPECT_EQ(ours.exif, theirs.exif);
    ASSERT_EQ(ours.resolution.has_value(), theirs.resolution.has_value());
    if (ours.resolution) {
        EXPECT_EQ(ours.resolution->x, theirs.resolution->x);
        EXPECT_EQ(ours.resolution->y, theirs.resolution->y);
        EXPECT_EQ(ours.resolution->perMetre, theirs.resolution->perMetre);
    }
    ASSERT_EQ(ours.texts.size(), theirs.texts.size());
    for (std::size_t i = 0; i < ours.texts.size(); ++i) {
        EXPECT_EQ(ours.texts[i].keyword, theirs.texts[i].keyword);
        EXPECT_EQ(ours.texts[i].text, theirs.texts[i].text);
        EXPECT_EQ(ours.texts[i].international, theirs.texts[i].international);
    }
}

// No expected result is stored: both readers must accept the file and agree on its metadata. The
// two lists are the chunks before and after the image data.
struct MetadataCase {
    const char* name;
    bool colour;
    std::vector<Chunk> before;
    std::vector<Chunk> after;
};

std::vector<MetadataCase> MetadataCases() {
    // These are the sRGB white point and primaries times 100000, red being 0.64 and 0.33. The
    // second set has the same white and blue but another red and green, so it contradicts an sRGB
    // chunk.
    const Bytes srgbPoints = Be32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000});
    const Bytes otherPoints = Be32s({31270, 32900, 70000, 29000, 21000, 71000, 15000, 6000});
    Bytes badTags = test_support::IccProfile("RGB ");
    // An ICC header is 128 bytes long. The tag count follows at 128 and the entries start at 132,
    // each with a signature, an offset and a size of four bytes, so 136 is the first tag's offset.
    PutBigEndianAt(badTags, 128, 1);
    PutBigEndianAt(badTags, 136, 100000);  // a tag past the end
    Bytes tags = test_support::IccProfile("RGB ");
    // The table of two entries ends at 156. The first tag covers bytes 160 to 179 and the second
    // 200 to 299, so they overlap neither the table nor each other.
    PutBigEndianAt(tags, 128, 2);
    PutBigEndianAt(tags, 136, 160);
    PutBigEndianAt(tags, 140, 20);
    PutBigEndianAt(tags, 148, 200);
    PutBigEndianAt(tags, 152, 100);
    Bytes wrongLength = test_support::IccProfile("RGB ");
    // The first four bytes of a profile state its length, so this changes what the profile claims
    // and not its size.
    PutBigEndianAt(wrongLength, 0, 500);
    const std::string longText(5000, 'q');
    // Several cases hold the same chunks in both orders, since what a reader accepts may depend on
    // what it has already seen. A sound chunk after a bad one shows whether the bad one spoils its
    // neighbours. The resolution bytes 0, 0, 11, 0x13 are 2835 per metre, about 72 per inch.
    return {
        {"nothing", true, {}, {}},
        {"a profile", true, {{"iCCP", ProfileChunk(test_support::IccProfile("RGB "))}}, {}},
        {"a profile with tags", true, {{"iCCP", ProfileChunk(tags)}}, {}},
        {"a gray profile in a gray picture", false, {{"iCCP", ProfileChunk(test_support::IccProfile("GRAY"))}}, {}},
        {"an RGB profile in a gray picture", false, {{"iCCP", ProfileChunk(test_support::IccProfile("RGB "))}, {"gAMA", Be32s({45455})}}, {}},
        {"a gray profile in an RGB picture", true, {{"iCCP", ProfileChunk(test_support::IccProfile("GRAY"))}}, {}},
        {"a profile whose tag runs past it", true, {{"iCCP", ProfileChunk(badTags)}}, {}},
        {"a profile whose length is wrong", true, {{"iCCP", ProfileChunk(wrongLength)}}, {}},
        {"a profile with an empty name", true, {{"iCCP", ProfileChunk(test_support::IccProfile("RGB "), "")}}, {}},
        {"two profiles", true, {{"iCCP", ProfileChunk(test_support::IccProfile("RGB "))}, {"iCCP", ProfileChunk(test_support::IccProfile("RGB "))}}, {}},
        {"sRGB then a profile", true, {{"sRGB", {0}}, {"iCCP", ProfileChunk(test_support::IccProfile("RGB "))}}, {}},
        {"a profile then sRGB", true, {{"iCCP", ProfileChunk(test_support::IccProfile("RGB "))}, {"sRGB", {0}}}, {}},
        {"a profile after the image data", true, {}, {{"iCCP", ProfileChunk(test_support::IccProfile("RGB "))}}},
        {"sRGB alone", true, {{"sRGB", {1}}}, {}},
        {"sRGB out of range", true, {{"sRGB", {4}}, {"gAMA", Be32s({45455})}}, {}},
        {"sRGB of two bytes", true, {{"sRGB", {1, 1}}}, {}},
        {"sRGB and its gamma and chromaticities", true, {{"gAMA", Be32s({45455})}, {"sRGB", {0}}, {"cHRM", srgbPoints}}, {}},
        {"sRGB and another gamma", true, {{"sRGB", {0}}, {"gAMA", Be32s({100000})}}, {}},
        {"another gamma then sRGB", true, {{"gAMA", Be32s({100000})}, {"sRGB", {0}}}, {}},
        {"sRGB and other chromaticities", true, {{"sRGB", {0}}, {"cHRM", otherPoints}}, {}},
        {"gamma alone", true, {{"gAMA", Be32s({100000})}}, {}},
        {"gamma zero", true, {{"gAMA", Be32s({0})}, {"cHRM", otherPoints}}, {}},
        {"two gammas", true, {{"gAMA", Be32s({100000})}, {"gAMA", Be32s({45455})}}, {}},
        {"chromaticities alone", true, {{"cHRM", otherPoints}}, {}},
        {"impossible chromaticities", true, {{"cHRM", Be32s({31270, 32900, 64000, 33000, 64000, 33000, 15000, 6000})}, {"gAMA", Be32s({45455})}}, {}},
        {"chromaticities past one", true, {{"cHRM", Be32s({31270, 32900, 164000, 33000, 30000, 60000, 15000, 6000})}}, {}},
        {"two chromaticities", true, {{"cHRM", otherPoints}, {"cHRM", srgbPoints}}, {}},
        {"colour chunks after PLTE", true, {{"PLTE", {1, 2, 3}}, {"gAMA", Be32s({100000})}, {"cHRM", otherPoints}}, {}},
        {"colour chunks after the image data", true, {}, {{"gAMA", Be32s({100000})}, {"sRGB", {0}}}},
        {"resolution per metre", true, {{"pHYs", {0, 0, 11, 0x13, 0, 0, 11, 0x13, 1}}}, {}},
        {"resolution as a ratio", true, {{"pHYs", {0, 0, 0, 2, 0, 0, 0, 3, 0}}}, {}},
        {"resolution of zero", true, {{"pHYs", {0, 0, 0, 0, 0, 0, 0, 3, 1}}}, {}},
        {"two resolutions", true, {{"pHYs", {0, 0, 0, 2, 0, 0, 0, 3, 0}}, {"pHYs", {0, 0, 0, 5, 0, 0, 0, 5, 1}}}, {}},
        {"resolution after the image data", true, {}, {{"pHYs", {0, 0, 0, 2, 0, 0, 0, 3, 0}}}},
        {"EXIF", true, {{"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8}}}, {}},
        {"EXIF after the image data", true, {}, {{"eXIf", {'I', 'I', 42, 0, 8, 0, 0, 0}}}},
        {"EXIF without a byte order", true, {{"eXIf", {'X', 'Y', 0, 42}}}, {}},
        {"EXIF of one byte", true, {{"eXIf", {'M'}}}, {}},
        {"two EXIF blocks", true, {{"eXIf", {'M', 'M', 0, 42}}, {"eXIf", {'I', 'I', 42, 0}}}, {}},
        {"text of every kind", true,
         {{"tEXt", Text("Title", "plain")},
          {"zTXt", CompressedText("Comment", longText)},
          {"iTXt", InternationalText("Author", "gr\xC3\xBC\xC3\x9F" "e", false)},
          {"iTXt", InternationalText("Description", longText + "\xC3\xA9", true)}},
         {{"tEXt", Text("After", "the image data")}}},
        {"text with a NUL inside", true, {{"tEXt", Text("Title", std::string("ab\0cd", 5))}}, {}},
        {"text without a NUL", true, {{"tEXt", {'T', 'i', 't', 'l', 'e'}}}, {}},
        {"text with an empty keyword", true, {{"tEXt", Text("", "nameless")}}, {}},
        {"compressed text of an unknown method", true, {{"zTXt", CompressedText("Comment", "x", 1)}}, {}},
        {"compressed text with an empty keyword", true, {{"zTXt", CompressedText("", "x")}}, {}},
        {"damaged compressed text", true, {{"zTXt", {'C', 0, 0, 0x78, 0x9C, 1, 2, 3}}}, {}},
        {"empty international text", true, {{"iTXt", InternationalText("Title", "", false)}}, {}},
    };
}

// A picture wide enough that a pool of nine undoes its filters in four
// bands of columns: a fault is met, and reported, as on one thread, and a
// band never waits for rows that will not come.
TEST(PngDamage, DamageInAWidePictureIsRefusedAlikeInBandsOfColumns) {
    constexpr std::uint32_t kWidth = 1500;
    constexpr std::uint32_t kHeight = 60;
    // One filter byte and 4500 bytes of pixels make 4501 a row, and 270060 for the picture.
    constexpr std::size_t kRowBytes = 1 + 3 * kWidth;
    Bytes rows;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        rows.push_back(static_cast<std::uint8_t>(y % 5));
        for (std::size_t i = 1; i < kRowBytes; ++i) {
            rows.push_back(static_cast<std::uint8_t>(y * 31 + i * 7));
        }
    }
    const auto fileOf = [](const Bytes& stream) {
        return FileOf({{"IHDR", Header(kWidth, kHeight, 8, 2)}, {"IDAT", Compressed(stream)}, {"IEND", {}}});
    };
    Bytes badType = rows;
    // This is the filter byte of row 50, at index 225050. Fifty sound rows come before it, so work
    // is well under way when the fault turns up.
    badType[50 * kRowBytes] = 5;
    Bytes badTypeAndTooMuch = badType;
    // Here 25 bytes are far less than a row, so even a fraction of a row too much has to be
    // noticed.
    badTypeAndTooMuch.insert(badTypeAndTooMuch.end(), rows.begin(), rows.begin() + 25);
    Bytes tooMuch = rows;
    tooMuch.insert(tooMuch.end(), rows.begin(), rows.begin() + 25);
    const struct {
        const char* name;
        Bytes file;
        const char* message;
        // libpng's verdict is listed for each file, because it lets surplus image data pass where
        // our reader refuses.
        bool libpngRefuses;
    } cases[] = {
        {"a row filter type of 5", fileOf(badType), "filter type", true},
        {"a row filter type of 5, then too much", fileOf(badTypeAndTooMuch), "filter type", true},
        // libpng warns of the extra data and reads the rows it needs, as the table above lists.
        {"too much image data", fileOf(tooMuch), "more than the picture", false},
        {"too little image data", fileOf(Bytes(rows.begin(), rows.end() - 25)), "ends before", true},
    };
    filter_host::WorkerPool pool(9);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        bool libpngRefused = false;
        try {
            test_support::ReadPngWithLibpng(test.file.data(), test.file.size());
        } catch (const ImageError&) {
            libpngRefused = true;
        }
        EXPECT_EQ(libpngRefused, test.libpngRefuses);
        // The cast gives both elements one pointer type, which the braced list needs. The null
        // entry reads without a pool, so the same message is demanded both ways.
        for (filter_host::WorkerPool* workers : {static_cast<filter_host::WorkerPool*>(nullptr), &pool}) {
            try {
                filter_host::ReadPng(test.file.data(), test.file.size(), {}, workers);
                // This is reached just when the read returns. It records a failure without
                // throwing, so the loop goes on to the next reader.
                ADD_FAILURE() << "read";
            } catch (const ImageError& error) {
                EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos) << error.what();
            }
        }
    }
    // And sound, it reads to the same pixels in bands as on one thread.
    const Bytes sound = fileOf(rows);
    // The reference is libpng's picture, so an error common to both of our ways of reading would
    // show as well.
    EXPECT_EQ(filter_host::ReadPng(sound.data(), sound.size(), {}, &pool).pixels,
              test_support::ReadPngWithLibpng(sound.data(), sound.size()).pixels);
}

TEST(PngMetadataChunks, EachReadsAsLibpngReadsIt) {
    for (const MetadataCase& entry : MetadataCases()) {
        SCOPED_TRACE(entry.name);
        const Bytes file = PictureWithChunks(entry.colour, entry.before, entry.after);
        const Verdicts verdicts = ReadBoth(file);
        // Bad metadata never justifies refusing the picture in these cases, so both readers must
        // succeed even where the chunk itself is damaged.
        ASSERT_TRUE(verdicts.oursRead) << verdicts.ourMessage;
        ASSERT_TRUE(verdicts.theirsRead);
        EXPECT_EQ(verdicts.ours.pixels, verdicts.theirs.pixels);
        ExpectSameMetadata(verdicts.ours.metadata, verdicts.theirs.metadata);
    }
}

TEST(PngMetadataChunks, EachIsWrittenAsLibpngWritesIt) {
    // The metadata of every case above as our reader gives it, and some that
    // no reader gives, written by both writers around the same image data.
    std::vector<ImageMetadata> metadata;
    // What is collected is metadata as it comes out of our reader, so chunks it rejected are
    // already gone and the written files need not resemble the ones read.
    for (const MetadataCase& entry : MetadataCases()) {
        const Bytes file = PictureWithChunks(entry.colour, entry.before, entry.after);
        metadata.push_back(filter_host::ReadPng(file.data(), file.size()).metadata);
    }
    // One object is changed step by step and copied into the list after each change, so fields
    // that are not reset stay for the next entry. PNG defines the rendering intents 0 to 3, which
    // puts 7 out of range.
    ImageMetadata odd;
    odd.srgbIntent = 7;
    odd.gamma = 45455;
    metadata.push_back(odd);
    odd.srgbIntent.reset();
    // Stored gamma is scaled by 100000, so this stands for 7000.
    odd.gamma = 700000000;
    metadata.push_back(odd);
    odd.gamma = 22000;
    // Red and green are the same point, so the three primaries span no triangle.
    odd.chromaticities = std::array<std::uint32_t, 8>{31270, 32900, 64000, 33000, 64000, 33000, 15000, 6000};
    metadata.push_back(odd);
    odd.chromaticities.reset();
    odd.srgbIntent = 2;
    // The keywords break PNG's rules in turn: spaces at the ends and in runs, 100 characters where
    // 79 are allowed, and a tab. Two texts hold a zero byte, built with explicit lengths because a
    // plain literal would stop there. The gamma of 22000 set earlier is still in place beside
    // intent 2.
    odd.texts = {{"  spaced   out  key ", "text", false}, {std::string(100, 'k'), "long key", true},
                 {"Tab\there", std::string(2000, 'z') + std::string(1, '\0') + "hidden", false},
                 {"Empty", "", true}, {"Large but cut", std::string("a\0", 2) + std::string(3000, 'b'), true},
                 // Sizes whose compressed stream states a window smaller than the one it was made with.
                 {"Just long enough", std::string(1024, 's'), false}, {"A little longer", std::string(1100, 't'), true}};
    metadata.push_back(odd);
    for (const bool gray : {false, true}) {
        for (std::size_t i = 0; i < metadata.size(); ++i) {
            SCOPED_TRACE("metadata " + std::to_string(i) + (gray ? ", gray" : ", colour"));
            // The index is passed along too, so the picture's contents may differ from one
            // metadata entry to the next.
            RgbImage picture = test_support::RandomPicture(5, 3, static_cast<std::uint32_t>(i));
            if (gray) {
                for (std::int32_t y = 0; y < picture.height; ++y) {
                    for (std::int32_t x = 0; x < picture.width; ++x) {
                        std::uint8_t* pixel = picture.BottomUpRow(y) + 3 * x;
                        // The three channels are made equal before the picture is marked gray, so
                        // the flag agrees with the pixels.
                        pixel[1] = pixel[2] = pixel[0];
                    }
                }
                picture.grayscale = true;
            }
            picture.metadata = metadata[i];
            // libpng refuses to write the whole file for a text whose keyword
            // has no printable character; we leave that text out instead.
            RgbImage reference = picture;
            auto& texts = reference.metadata.texts;
            // Just the reference loses these texts, while our writer still gets the full list, so
            // equal files show that it left them out itself.
            texts.erase(std::remove_if(texts.begin(), texts.end(),
                                       [](const ImageMetadata::Text& text) {
                                           // An empty keyword counts as well, because none_of is
                                           // true for an empty range. The bounds 33 to 126 leave
                                           // out the space, so a keyword of nothing but spaces is
                                           // removed too.
                                           return std::none_of(text.keyword.begin(), text.keyword.end(), [](char c) {
                                               return c > 32 && c < 127;
                                           });
                                       }),
                        texts.end());
            // The files must match byte for byte. That covers the order of the chunks, the
            // compressed streams and the image data, not merely what a reader would make of them.
            EXPECT_EQ(filter_host::EncodePng(picture), test_support::EncodePngWithLibpng(reference));
        }
    }
}

}  // namespace
