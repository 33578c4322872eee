/*
 * Builds the table of runs that must be refused. Each row carries a function that is called later,
 * once the folder is known: it writes the files into that folder, sets `named` to the path the
 * message must mention and returns the arguments. The spoiled inputs start from good files made by
 * the project's own encoders, so one chosen defect is all that is wrong with them. Small factories
 * make the functions for the common shapes: a bad input, a good input with a bad output, and a
 * good input with a bad module.
 */
#include "bad_runs.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "bmp_codec.h"
#include "image_fixtures.h"
#include "jpeg_codec.h"
#include "png_chunks.h"
#include "png_codec.h"
#include "program_runs.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;
using Chunks = std::vector<std::pair<std::string, Bytes>>;

// An odd width, so rows carry padding.
filter_host::RgbImage Picture(std::uint32_t seed, std::int32_t width = 37, std::int32_t height = 24) {
    return RandomPicture(width, height, seed);
}

// Returns the path as well, so that a row can write a file and use it as an argument in one step.
std::string Written(const BadRunPlace& place, const std::string& name, const Bytes& bytes) {
    WriteBytes(place.folder / name, bytes);
    return (place.folder / name).string();
}

// `png` taken apart into its chunks (type, data), changed by `edit`, and put
// together again with every CRC made right.
Bytes SpoiledPng(const Bytes& png, const std::function<void(Chunks&)>& edit) {
    Chunks chunks;
    // Chunks begin after the 8-byte signature. Each is a length, a type, the data and a CRC, so it
    // takes 12 bytes more than its data.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = static_cast<std::size_t>(filter_host::ReadBigEndian32(&png[at]));
        const auto data = png.begin() + static_cast<std::ptrdiff_t>(at + 8);
        // The type is the four bytes just before the data.
        chunks.emplace_back(std::string(data - 4, data), Bytes(data, data + static_cast<std::ptrdiff_t>(length)));
        at += 12 + length;
    }
    edit(chunks);
    Bytes spoiled(png.begin(), png.begin() + 8);
    for (const auto& [type, data] : chunks) {
        // The type goes back to the number that AppendPngChunk takes, read in the same byte order
        // as the file's own fields.
        filter_host::AppendPngChunk(filter_host::ReadBigEndian32(reinterpret_cast<const std::uint8_t*>(type.data())),
                                    data, spoiled);
    }
    return spoiled;
}

// `png` with one byte of its image data changed and its CRC left as it was.
Bytes PngWithABadCrc(Bytes png) {
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = static_cast<std::size_t>(filter_host::ReadBigEndian32(&png[at]));
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            // Flips one bit halfway through the data of the first IDAT chunk. Lengths and types
            // stay intact, so the chunks can still be walked.
            png[at + 8 + length / 2] ^= 0x10;
            break;
        }
        at += 12 + length;
    }
    return png;
}

// A BMP header over a 2x2 picture with one field changed.
Bytes SpoiledBmp(std::size_t offset, std::uint32_t value) {
    Bytes bytes = filter_host::EncodeBmp(Picture(5, 2, 2));
    for (std::size_t i = 0; i < 4; ++i) {
        // BMP fields are little-endian: 0x7FFFFFFF at offset 22, the height, is stored as FF FF FF
        // 7F. The width at offset 18 is signed, so 0xFFFFFFFE there means -2.
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

using Prepare = std::function<std::vector<std::string>(const BadRunPlace&, std::string&)>;

// `bytes` as the input, faded into out.png.
Prepare BadInput(const char* name, Bytes bytes) {
    // The function holds its own copy of the bytes, because they are written only when the run is
    // prepared. The name is held as a pointer and must live as long, as a string literal does.
    return [name, bytes](const BadRunPlace& place, std::string& named) {
        named = Written(place, name, bytes);
        return std::vector<std::string>{named, (place.folder / "out.png").string()};
    };
}

// A good PNG faded into `output`, the path named.
Prepare GoodInputTo(const std::string& output) {
    // The input is written as good.png in the same folder, so an output of good.png/out.png has a
    // plain file where its folder should be.
    return [output](const BadRunPlace& place, std::string& named) {
        named = (place.folder / output).string();
        return std::vector<std::string>{Written(place, "good.png", filter_host::EncodePng(Picture(6))), named};
    };
}

// A good PNG faded by the module `module` names.
Prepare ModuleOf(std::string BadRunPlace::*module) {
    // A pointer to member picks the module now, while its path is read only when a place is given.
    return [module](const BadRunPlace& place, std::string& named) {
        named = place.*module;
        return std::vector<std::string>{"--module", named,
                                        Written(place, "good.png", filter_host::EncodePng(Picture(6))),
                                        (place.folder / "out.png").string()};
    };
}

}  // namespace

std::vector<std::uint8_t> PngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const std::uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    // Bit depth 8, colour type 2 and three zero bytes end the header's 13 bytes. The last four
    // zeros fill the place of the CRC, which is not computed; the row for a picture too wide still
    // expects the message about its size.
    bytes.insert(bytes.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
    return bytes;
}

std::vector<BadRun> BadRuns() {
    // A 37 x 24 picture. Byte 7 of the header's data is the low byte of the height, so lowering it
    // to 23 leaves one row of data too many, and raising it to 25 leaves one too few. The damaged
    // row changes the third byte of the image data, just past the two-byte zlib header, and its
    // CRC is made right again, so only decompression can notice.
    const Bytes png = filter_host::EncodePng(Picture(6));
    return {
        {"missing input",
         [](const BadRunPlace& place, std::string& named) {
             named = (place.folder / "missing.png").string();
             return std::vector<std::string>{named, (place.folder / "out.png").string()};
         }},
        {"empty file", BadInput("empty.png", {})},
        {"text file", BadInput("notes.png", {'h', 'e', 'l', 'l', 'o', '\n'})},
        {"truncated PNG", BadInput("cut.png", Truncated(png))},
        {"PNG with a bad CRC", BadInput("crc.png", PngWithABadCrc(png)), "CRC of the IDAT chunk"},
        {"PNG with damaged image data",
         BadInput("damaged.png", SpoiledPng(png, [](Chunks& chunks) { chunks[1].second[2] ^= 0xFF; }))},
        {"PNG with more image data than its picture",
         BadInput("more.png", SpoiledPng(png, [](Chunks& chunks) { chunks[0].second[7] -= 1; })),
         "more than the picture"},
        {"PNG with less image data than its picture",
         BadInput("less.png", SpoiledPng(png, [](Chunks& chunks) { chunks[0].second[7] += 1; })), "ends before"},
        {"PNG with image data after other chunks",
         BadInput("split.png", SpoiledPng(png, [](Chunks& chunks) {
                      // Both go in before the final chunk, so the empty IDAT is cut off from the
                      // earlier image data by the tEXt chunk.
                      chunks.insert(chunks.end() - 1, {{"tEXt", {'a', 0, 'b'}}, {"IDAT", {}}});
                  })),
         "image data after other chunks"},
        {"PNG whose first chunk is not its header",
         BadInput("order.png", SpoiledPng(png, [](Chunks& chunks) { std::swap(chunks[0], chunks[1]); })), "not IHDR"},
        {"truncated JPEG", BadInput("cut.jpg", Truncated(filter_host::EncodeJpeg(Picture(7))))},
        {"truncated BMP", BadInput("cut.bmp", Truncated(filter_host::EncodeBmp(Picture(8))))},
        {"BMP whose dimensions overflow", BadInput("huge.bmp", SpoiledBmp(22, 0x7FFFFFFF))},
        {"BMP of zero width", BadInput("zero.bmp", SpoiledBmp(18, 0))},
        {"BMP of negative width", BadInput("negative.bmp", SpoiledBmp(18, 0xFFFFFFFE))},
        {"PNG wider than the limit", BadInput("wide.png", PngHeaderOnly(100000, 10)),
         "(100000 x 10; at most 65536 pixels a side"},
        {"BMP with its pixel offset past the end", BadInput("offset.bmp", SpoiledBmp(10, 100000))},
        {"folder as input",
         [](const BadRunPlace& place, std::string& named) {
             named = (place.folder / "folder.png").string();
             // The folder has the name of a picture, so its extension gives nothing away.
             fs::create_directory(named);
             return std::vector<std::string>{named, (place.folder / "out.png").string()};
         }},
        {"output folder that does not exist", GoodInputTo("no-such-folder/out.png"), "no-such-folder' does not exist"},
        {"output that is a folder",
         [](const BadRunPlace& place, std::string& named) {
             fs::create_directory(place.folder / "faded");
             // Makes the shared function and calls it at once, now that a folder stands where the
             // output should go.
             return GoodInputTo("faded")(place, named);
         },
         "use -o '"},
        {"output folder that is a file", GoodInputTo("good.png/out.png")},
        {"batch into a folder whose parent does not exist",
         [png](const BadRunPlace& place, std::string& named) {
             // Two levels are absent here: the output folder, and the parent it would be created
             // in.
             named = (place.folder / "no-such-folder" / "faded").string();
             return std::vector<std::string>{"-o", named, Written(place, "good.png", png)};
         }},
        {"module path that is not a module", ModuleOf(&BadRunPlace::textFile)},
        {"module without CreateInstance", ModuleOf(&BadRunPlace::noFactoryModule)},
        {"module whose CreateInstance returns null", ModuleOf(&BadRunPlace::nullFactoryModule)},
        {"bad input over an existing output",
         [png](const BadRunPlace& place, std::string& named) {
             // A good picture already stands at the output path. The input fails, so this file
             // must be left as it was.
             Written(place, "out.png", png);
             named = Written(place, "broken.png", Truncated(png));
             return std::vector<std::string>{named, (place.folder / "out.png").string()};
         }},
    };
}

}  // namespace test_support
