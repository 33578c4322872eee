// libFuzzer entry point for a JPEG faded into a JPEG that keeps its coded
// blocks: any input must decode or throw ImageError, never crash. Two
// filters run on what decodes. One changes nothing, so every block is kept
// and the new file must decode to the very pixels of the input; the other
// is the oval fade's reference, whose file must decode to a picture of the
// same size, and equal the file written with the picture faded in place
// (its pixels to compare with decoded again from the coefficients), and
// the file one thread writes reading the blocks again through a window of
// rows. The first reads the file in buffered-image mode or through a
// window; the others, on two threads, read the coefficients alone and
// decode the pixels from them a strip a thread, which must give ReadJpeg's
// pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "jpeg_codec.h"
#include "jpeg_kept_blocks.h"
#include "oval_fade_reference.h"
#include "worker_pool.h"

namespace {

filter_host::ReadLimits FuzzLimits() {
    // Small enough that no input makes the reader allocate past the
    // fuzzer's memory limit, large enough for every seed.
    filter_host::ReadLimits limits;
    limits.maxSide = 2048;
    limits.maxPixels = std::uint64_t{1} << 20;
    return limits;
}

void CheckUnchanged(const filter_host::PixelBytes& input) {
    filter_host::CodedJpeg coded(input, nullptr, FuzzLimits());
    const filter_host::RgbImage decoded = coded.TakePicture();
    const filter_host::KeptBlocksJpeg kept = coded.Encode(decoded, decoded, decoded.metadata);
    if (kept.file.empty()) {
        return;
    }
    if (kept.recodedBlocks != 0 || kept.whiteBlocks != 0) {
        std::abort();
    }
    const filter_host::RgbImage again = filter_host::ReadJpeg(kept.file.data(), kept.file.size());
    if (again.width != decoded.width || again.height != decoded.height || again.pixels != decoded.pixels) {
        std::abort();
    }
}

void CheckFaded(const filter_host::PixelBytes& input) {
    filter_host::WorkerPool pool(2);
    filter_host::CodedJpeg coded(input, &pool, FuzzLimits());
    const filter_host::RgbImage decoded = coded.TakePicture();
    if (decoded.pixels != filter_host::ReadJpeg(input.data(), input.size(), FuzzLimits()).pixels) {
        std::abort();
    }
    filter_host::RgbImage faded = decoded;
    reference::Fade(faded.width, faded.height, decoded.pixels.data(), faded.pixels.data());
    const filter_host::KeptBlocksJpeg kept = coded.Encode(decoded, faded, decoded.metadata, &pool);
    if (kept.file.empty()) {
        return;
    }
    const filter_host::RgbImage written = filter_host::ReadJpeg(kept.file.data(), kept.file.size());
    if (written.width != decoded.width || written.height != decoded.height) {
        std::abort();
    }
    filter_host::CodedJpeg inPlace(input, &pool, FuzzLimits());
    filter_host::RgbImage picture = inPlace.TakePicture();
    reference::Fade(picture.width, picture.height, picture.pixels.data(), picture.pixels.data());
    if (inPlace.EncodeFaded(picture, decoded.metadata, &pool).file != kept.file) {
        std::abort();
    }
    // One thread reading the blocks again through a window of rows, where
    // the file is read in one pass, writes the same file.
    filter_host::CodedJpeg windowed(input, nullptr, FuzzLimits(), filter_host::CodedJpeg::BlockHolding::Window);
    filter_host::RgbImage windowPicture = windowed.TakePicture();
    if (windowPicture.pixels != decoded.pixels) {
        std::abort();
    }
    reference::Fade(windowPicture.width, windowPicture.height, windowPicture.pixels.data(), windowPicture.pixels.data());
    if (windowed.EncodeFaded(windowPicture, decoded.metadata).file != kept.file) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const filter_host::PixelBytes input(data, data + size);
    try {
        CheckUnchanged(input);
        CheckFaded(input);
    } catch (const filter_host::ImageError&) {
    }
    return 0;
}
