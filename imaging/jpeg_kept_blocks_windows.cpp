// The Windows build codes every JPEG again in full: the system's imaging
// component offers no access to a JPEG's coefficients.
#include "jpeg_kept_blocks.h"

#include <utility>

#include "jpeg_codec.h"

namespace filter_host {

struct JpegCoefficients {};

CodedJpeg::CodedJpeg(PixelBytes bytes, TaskRunner*, const ReadLimits& limits, BlockHolding)
    : file(std::move(bytes)), picture(ReadJpeg(file.data(), file.size(), limits)) {}

CodedJpeg::~CodedJpeg() = default;

RgbImage CodedJpeg::TakePicture() {
    return std::move(picture);
}

KeptBlocksJpeg CodedJpeg::Encode(const RgbImage&, const RgbImage&, const ImageMetadata&, TaskRunner*) {
    return {};
}

KeptBlocksJpeg CodedJpeg::EncodeFaded(const RgbImage&, const ImageMetadata&, TaskRunner*) {
    return {};
}

}  // namespace filter_host
