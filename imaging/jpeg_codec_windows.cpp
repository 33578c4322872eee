// The JPEG codec of the Windows build: the Windows Imaging Component's
// pixels, and the metadata in the file's own markers as on Linux.
#include "jpeg_codec.h"
#include "jpeg_markers.h"
#include "wic_codec.h"

namespace filter_host {

bool LooksLikeJpeg(const std::uint8_t* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

RgbImage ReadJpeg(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (!LooksLikeJpeg(data, size)) {
        throw ImageError("not a JPEG file");
    }
    RgbImage image = DecodeWithWic(WicContainer::Jpeg, data, size, limits);
    image.metadata = ReadJpegMetadata(data, size);
    return image;
}

std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image, const JpegWriteOptions& options) {
    if (options.progressive) {
        throw ImageError("cannot encode JPEG: WIC writes baseline files only");
    }
    WicWriteOptions wic;
    wic.jpegQuality = static_cast<float>(options.quality) / 100.0f;
    wic.jpegSampling = options.sampling != ChromaSampling::Automatic ? options.sampling
                       : options.quality >= 90                      ? ChromaSampling::Full444
                                                                    : ChromaSampling::Quarter420;
    return WithJpegMetadata(EncodeWithWic(WicContainer::Jpeg, image, wic), image.metadata);
}

}  // namespace filter_host
