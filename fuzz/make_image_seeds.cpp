// Writes a seed corpus for the image fuzzers: small valid files of each
// format, made by the host's own writers (and, for the bitmap variants they
// never write, byte by byte), one folder per reader.
//
//   make-image-seeds DIR    (creates DIR/png, DIR/jpeg, DIR/bmp)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bmp_codec.h"
#include "jpeg_codec.h"
#include "png_codec.h"

namespace {

using filter_host::RgbImage;

// Gradients in each channel with a diagonal edge, so that every encoder has
// both smooth and sharp content to code.
RgbImage SeedPicture(std::int32_t width, std::int32_t height) {
    RgbImage image(width, height);
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.TopDownRow(y);
        for (std::int32_t x = 0; x < width; ++x) {
            const bool edge = x > y;
            row[3 * x] = static_cast<std::uint8_t>(x * 255 / width);
            row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / height);
            row[3 * x + 2] = static_cast<std::uint8_t>(edge ? 220 : 30);
        }
    }
    return image;
}

void WriteSeed(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

struct SeedSize {
    std::int32_t width;
    std::int32_t height;
};

void PutLittleEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A bitmap the host's writer never makes: `header` bytes of info header
// (12 for OS/2 1.x, whose fields are 16-bit), then `extra` (masks or a
// palette) and `pixels`, so that the fuzzer starts from every way of storing
// pixels the reader knows.
std::vector<std::uint8_t> BitmapSeed(std::uint32_t header, std::int32_t width, std::int32_t height,
                                     std::uint32_t bits, std::uint32_t compression,
                                     const std::vector<std::uint8_t>& extra,
                                     const std::vector<std::uint8_t>& pixels, std::uint32_t coloursUsed = 0) {
    const std::size_t pixelOffset = 14 + header + extra.size();
    std::vector<std::uint8_t> file(pixelOffset, 0);
    file[0] = 'B';
    file[1] = 'M';
    PutLittleEndian(file, 10, static_cast<std::uint32_t>(pixelOffset), 4);
    PutLittleEndian(file, 14, header, 4);
    if (header == 12) {
        PutLittleEndian(file, 18, static_cast<std::uint32_t>(width), 2);
        PutLittleEndian(file, 20, static_cast<std::uint32_t>(height), 2);
        PutLittleEndian(file, 22, 1, 2);
        PutLittleEndian(file, 24, bits, 2);
    } else {
        PutLittleEndian(file, 18, static_cast<std::uint32_t>(width), 4);
        PutLittleEndian(file, 22, static_cast<std::uint32_t>(height), 4);
        PutLittleEndian(file, 26, 1, 2);
        PutLittleEndian(file, 28, bits, 2);
        PutLittleEndian(file, 30, compression, 4);
        PutLittleEndian(file, 46, coloursUsed, 4);
    }
    std::copy(extra.begin(), extra.end(), file.begin() + static_cast<std::ptrdiff_t>(14 + header));
    file.insert(file.end(), pixels.begin(), pixels.end());
    PutLittleEndian(file, 2, static_cast<std::uint32_t>(file.size()), 4);
    return file;
}

void WriteBitmapVariantSeeds(const std::filesystem::path& folder) {
    const std::vector<std::uint8_t> palette = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};
    const std::vector<std::uint8_t> corePalette = {0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 0};
    WriteSeed(folder / "rle8.bmp", BitmapSeed(40, 4, 3, 8, 1, palette,
                                              {2, 1, 2, 2, 0, 0, 0, 3, 3, 1, 2, 0, 1, 3, 0, 0, 0, 2, 1, 0, 1, 1, 0, 1}, 4));
    WriteSeed(folder / "rle4.bmp", BitmapSeed(40, 4, 2, 4, 2, palette, {4, 0x12, 0, 0, 0, 3, 0x31, 0x20, 1, 0x30, 0, 1}, 4));
    WriteSeed(folder / "os2-core.bmp", BitmapSeed(12, 2, 2, 8, 0, corePalette, {1, 2, 0, 0, 3, 0, 0, 0}));
    WriteSeed(folder / "os2-v2.bmp", BitmapSeed(64, 2, 2, 4, 0, palette, {0x12, 0, 0, 0, 0x30, 0, 0, 0}, 4));
    WriteSeed(folder / "rgb555.bmp", BitmapSeed(40, 2, 2, 16, 0, {}, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0xFF, 0x7F}));
    WriteSeed(folder / "rgb565.bmp", BitmapSeed(40, 2, 2, 16, 3, {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0},
                                                {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF}));
    WriteSeed(folder / "rgb101010.bmp",
              BitmapSeed(40, 1, 1, 32, 3, {0x00, 0x00, 0xF0, 0x3F, 0x00, 0xFC, 0x0F, 0x00, 0xFF, 0x03, 0, 0},
                         {0xFF, 0xFF, 0xFF, 0x3F}));
}

// EXIF blocks at the edges the orientation reader must respect: the
// directory's count or an entry ending at the last byte or cut short, in both
// byte orders. Each is a seed twice: as a block of its own (the JPEG target
// reads its whole input as EXIF too) and inside a JPEG's APP1.
std::vector<std::vector<std::uint8_t>> ExifEdgeBlocks() {
    const std::vector<std::uint8_t> little = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, directory at 8
                                              1, 0,                          // one entry
                                              0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0};  // orientation 6
    const std::vector<std::uint8_t> big = {'M', 'M', 0, 42, 0, 0, 0, 8,
                                           0, 2,
                                           0x01, 0x00, 0, 4, 0, 0, 0, 1, 0, 0, 2, 0x80,
                                           0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0};
    std::vector<std::vector<std::uint8_t>> blocks = {little, big};
    blocks.emplace_back(little.begin(), little.begin() + 10);  // the count is the last two bytes
    blocks.emplace_back(little.begin(), little.begin() + 9);   // half of the count
    blocks.emplace_back(little.begin(), little.end() - 2);     // the entry cut short
    blocks.emplace_back(big.begin(), big.end() - 1);
    std::vector<std::uint8_t> moreThanThere = big;
    moreThanThere[9] = 3;  // three entries said, two there
    blocks.push_back(moreThanThere);
    return blocks;
}

void WriteExifSeeds(const std::filesystem::path& folder) {
    RgbImage picture = SeedPicture(5, 3);
    int number = 0;
    for (const std::vector<std::uint8_t>& block : ExifEdgeBlocks()) {
        const std::string name = "exif-edge-" + std::to_string(++number);
        WriteSeed(folder / (name + ".tiff"), block);
        picture.metadata.exif = block;
        WriteSeed(folder / (name + ".jpg"), filter_host::EncodeJpeg(picture));
    }
}

}  // namespace

// A photo's metadata: EXIF with the orientation (big-endian), a small
// profile, 300 dots per inch and two comments.
filter_host::ImageMetadata PhotoMetadata() {
    filter_host::ImageMetadata metadata;
    metadata.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    metadata.iccProfile.assign(160, 0x41);
    metadata.resolution = filter_host::ImageMetadata::Resolution{11811, 11811, true};
    metadata.texts = {{"Comment", "one", false}, {"Comment", "two", false}};
    return metadata;
}

std::vector<std::uint8_t> Segment(std::uint8_t marker, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> segment(data.size() + 4);
    segment[0] = 0xFF;
    segment[1] = marker;
    segment[2] = static_cast<std::uint8_t>((data.size() + 2) >> 8);
    segment[3] = static_cast<std::uint8_t>(data.size() + 2);
    std::copy(data.begin(), data.end(), segment.begin() + 4);
    return segment;
}

// `file` with `segments` put right after its start-of-image marker.
std::vector<std::uint8_t> WithSegmentsFirst(const std::vector<std::uint8_t>& file,
                                            const std::vector<std::vector<std::uint8_t>>& segments) {
    std::vector<std::uint8_t> joined(file.begin(), file.begin() + 2);
    for (const std::vector<std::uint8_t>& segment : segments) {
        joined.insert(joined.end(), segment.begin(), segment.end());
    }
    joined.insert(joined.end(), file.begin() + 2, file.end());
    return joined;
}

// Headers the writers never make: a profile's pieces out of order, and a
// segment whose length runs past the end of the file.
void WriteMarkerSeeds(const std::filesystem::path& folder) {
    const std::vector<std::uint8_t> plain = filter_host::EncodeJpeg(SeedPicture(17, 9));
    const auto piece = [](std::uint8_t sequence, std::uint8_t count, std::uint8_t fill) {
        std::vector<std::uint8_t> data = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, sequence, count};
        data.resize(data.size() + 40, fill);
        return Segment(0xE2, data);
    };
    WriteSeed(folder / "profile-pieces-backwards.jpg",
              WithSegmentsFirst(plain, {piece(3, 3, 0x33), piece(2, 3, 0x22), piece(1, 3, 0x11)}));
    std::vector<std::uint8_t> lying = WithSegmentsFirst(plain, {Segment(0xFE, {'c', 'u', 't'})});
    lying.resize(2 + 7 + 20);
    lying[4] = 0x40;
    WriteSeed(folder / "length-past-the-end.jpg", lying);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-image-seeds DIR\n");
        return 2;
    }
    try {
        const std::filesystem::path root = argv[1];
        for (const char* folder : {"png", "jpeg", "bmp"}) {
            std::filesystem::create_directories(root / folder);
        }
        WriteBitmapVariantSeeds(root / "bmp");
        WriteMarkerSeeds(root / "jpeg");
        WriteExifSeeds(root / "jpeg");
        for (const SeedSize size : {SeedSize{1, 1}, SeedSize{3, 2}, SeedSize{17, 9}, SeedSize{40, 33}}) {
            const RgbImage picture = SeedPicture(size.width, size.height);
            const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
            WriteSeed(root / "bmp" / (name + ".bmp"), filter_host::EncodeBmp(picture));
            WriteSeed(root / "png" / (name + "-stored.png"), filter_host::EncodePng(picture, {0}));
            WriteSeed(root / "png" / (name + ".png"), filter_host::EncodePng(picture));
            WriteSeed(root / "jpeg" / (name + ".jpg"), filter_host::EncodeJpeg(picture));
            WriteSeed(root / "jpeg" / (name + "-progressive.jpg"), filter_host::EncodeJpeg(picture, {50, true}));
        }
        RgbImage photo = SeedPicture(17, 9);
        photo.metadata = PhotoMetadata();
        WriteSeed(root / "jpeg" / "17x9-metadata.jpg", filter_host::EncodeJpeg(photo));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-image-seeds: %s\n", error.what());
        return 1;
    }
}
