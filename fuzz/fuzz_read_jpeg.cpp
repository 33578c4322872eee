// libFuzzer entry point for the JPEG reader and its marker layer: any input
// must either decode or throw ImageError, never crash or read outside the
// buffer. What it keeps of the metadata (EXIF, the pieces of an ICC profile,
// comments, density) comes from the same input, and the EXIF orientation is
// read from the EXIF block it found and from the raw input as a TIFF block
// of its own. Metadata read from any header and written into it again reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jpeg_codec.h"
#include "jpeg_markers.h"
#include "orientation.h"
#include "reader_fuzzing.h"

namespace {

bool SameTexts(const filter_host::ImageMetadata& a, const filter_host::ImageMetadata& b) {
    if (a.texts.size() != b.texts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.texts.size(); ++i) {
        if (a.texts[i].keyword != b.texts[i].keyword || a.texts[i].text != b.texts[i].text) {
            return false;
        }
    }
    return true;
}

void RewriteMetadata(const std::uint8_t* data, std::size_t size) {
    const filter_host::ImageMetadata read = filter_host::ReadJpegMetadata(data, size);
    if (!filter_host::WalkJpegHeader(data, size).scanStart) {
        return;
    }
    const std::vector<std::uint8_t> rewritten =
        filter_host::WithJpegMetadata(std::vector<std::uint8_t>(data, data + size), read);
    const filter_host::ImageMetadata again = filter_host::ReadJpegMetadata(rewritten.data(), rewritten.size());
    if (again.exif != read.exif || again.iccProfile != read.iccProfile || !SameTexts(again, read)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const filter_host::ReadLimits limits = fuzzing::ReaderLimits();
    bool decoded = false;
    try {
        filter_host::RgbImage image = filter_host::ReadJpeg(data, size, limits);
        decoded = true;
        if (filter_host::ExifOrientation(image.metadata.exif)) {
            filter_host::SetExifOrientation(image.metadata.exif, 1);
        }
    } catch (const filter_host::ImageError&) {
    }
    RewriteMetadata(data, size);
    fuzzing::HoldToTheInputBound(data, size, limits, decoded);
    std::vector<std::uint8_t> tiff(data, data + size);
    if (filter_host::ExifOrientation(tiff)) {
        filter_host::SetExifOrientation(tiff, 1);
    }
    return 0;
}
