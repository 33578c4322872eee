// The PNG codec of the Windows build: the Windows Imaging Component's.
#include <cstring>

#include "png_codec.h"
#include "wic_codec.h"

namespace filter_host {

bool LooksLikePng(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

RgbImage ReadPng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (!LooksLikePng(data, size)) {
        throw ImageError("not a PNG file");
    }
    return DecodeWithWic(WicContainer::Png, data, size, limits);
}

// WIC's PNG encoder picks its compression itself: it takes no zlib level.
std::vector<std::uint8_t> EncodePng(const RgbImage& image, const PngWriteOptions&) {
    return EncodeWithWic(WicContainer::Png, image);
}

}  // namespace filter_host
