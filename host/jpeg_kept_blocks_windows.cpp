// The Windows build codes every JPEG again in full: the system's imaging
// component offers no access to a JPEG's coefficients.
#include "jpeg_kept_blocks.h"

namespace filter_host {

KeptBlocksJpeg EncodeJpegKeepingBlocks(const std::uint8_t*, std::size_t, const RgbImage&, const RgbImage&,
                                       const ImageMetadata&) {
    return {};
}

}  // namespace filter_host
