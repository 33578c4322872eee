// Writes a seed corpus for the image fuzzers: small valid files of each
// format, made by the host's own writers, one folder per reader.
//
//   make-image-seeds DIR    (creates DIR/png, DIR/jpeg, DIR/bmp)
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

}  // namespace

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
        for (const SeedSize size : {SeedSize{1, 1}, SeedSize{3, 2}, SeedSize{17, 9}, SeedSize{40, 33}}) {
            const RgbImage picture = SeedPicture(size.width, size.height);
            const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
            WriteSeed(root / "bmp" / (name + ".bmp"), filter_host::EncodeBmp(picture));
            WriteSeed(root / "png" / (name + "-stored.png"), filter_host::EncodePng(picture, {0}));
            WriteSeed(root / "png" / (name + ".png"), filter_host::EncodePng(picture));
            WriteSeed(root / "jpeg" / (name + ".jpg"), filter_host::EncodeJpeg(picture));
            WriteSeed(root / "jpeg" / (name + "-progressive.jpg"), filter_host::EncodeJpeg(picture, {50, true}));
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-image-seeds: %s\n", error.what());
        return 1;
    }
}
