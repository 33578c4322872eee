// A faded JPEG written from its input's own coded blocks: a block whose
// pixels the filter left as they were keeps its quantised coefficients, a
// block the filter turned wholly white becomes a DC value alone, and only
// the blocks between are coded again, from the filter's pixels, with the
// input's quantisation tables. The picture's middle thus suffers no second
// generation of compression.
#ifndef IMAGING_JPEG_KEPT_BLOCKS_H
#define IMAGING_JPEG_KEPT_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace filter_host {

// A rectangle of pixels, half-open: left <= x < right, top <= y < bottom,
// rows counted from the top.
struct PixelBox {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    bool Empty() const { return left >= right || top >= bottom; }
};

// How many pixels one sample of a component spans across and down: 1 and 1
// for luma, 2 and 2 for the chroma of 4:2:0, 4 and 1 for that of 4:1:1.
struct ComponentScale {
    int columns = 1;
    int rows = 1;
};

// The pixels of a `width` x `height` picture that a decoder may compute
// from the 8x8 block at (`blockColumn`, `blockRow`) of a component sampled
// at `scale`: the block's own pixels, and where the component is upsampled,
// half a sample's span further on each side along that axis, which is the
// reach of the triangle filter of smooth (fancy) upsampling. Empty for
// padding blocks beyond the picture.
PixelBox BlockReach(ComponentScale scale, std::int32_t blockColumn, std::int32_t blockRow, std::int32_t width,
                    std::int32_t height);

// The quantised DCT of one block: `samples` in natural order (row by row),
// 0 to 255, and `quantisers` in natural order, as libjpeg stores both.
// Rounds to the nearest step, as libjpeg's encoder does.
void QuantisedDct(const double samples[64], const std::uint16_t quantisers[64], std::int16_t coefficients[64]);

struct KeptBlocksJpeg {
    // The new file; empty when this input has to be coded again in full.
    std::vector<std::uint8_t> file;
    // Why it has to, as a clause for a message ("it is CMYK").
    std::string fullRecodeReason;
    // Blocks over every component, each kind counted.
    std::size_t keptBlocks = 0;
    std::size_t whiteBlocks = 0;
    std::size_t recodedBlocks = 0;
};

struct JpegCoefficients;
class TaskRunner;

// A JPEG file decoded as ReadJpeg decodes it, with its quantised
// coefficients kept for a faded copy: libjpeg's buffered-image mode reads
// the file once into the coefficients and decodes the pixels from them.
// Costs the picture's coefficients besides the picture: two bytes each, 64
// a block, over whole MCUs, so 6 bytes a pixel for 4:4:4, 4 for 4:2:2, 3
// for 4:2:0 and 2 for gray, against the 3 of the 24-bit pixels.
class CodedJpeg {
public:
    // Throws ImageError as ReadJpeg does. With two threads or more in
    // `workers`, the pixels and the coefficients of a sequential file are
    // read side by side; a progressive one, whose decoder holds every
    // coefficient anyway, is read once.
    //
    // On one thread, a sequential file of one scan whose data is small
    // beside its coefficients is read for its pixels alone, as ReadJpeg
    // reads it, and its blocks are read again, a window of a few rows at
    // a time, as the new file is written: the file is the same, and the
    // picture's coefficients cost neither memory nor their page faults.
    // `holding` Window takes that way for every file it can, WholePicture
    // for none.
    enum class BlockHolding { AsFits, Window, WholePicture };
    explicit CodedJpeg(PixelBytes file, TaskRunner* workers = nullptr, const ReadLimits& limits = {},
                       BlockHolding holding = BlockHolding::AsFits);
    ~CodedJpeg();
    CodedJpeg(const CodedJpeg&) = delete;
    CodedJpeg& operator=(const CodedJpeg&) = delete;

    // Whether the blocks are read again through a window as the new file
    // is written, rather than held whole.
    bool ReadsBlocksThroughWindow() const { return streamed; }

    // The decoded picture, handed over once.
    RgbImage TakePicture();

    // The JPEG of `faded`, the filter's output over `decoded` (the picture
    // TakePicture gave). A block is kept when every pixel of its reach
    // (BlockReach) is the same in both pictures, white when every pixel of
    // its reach is white in `faded`, and coded again otherwise. The file
    // keeps the input's quantisation tables, sampling, colour space
    // (grayscale or YCbCr), restart interval, arithmetic or Huffman coding,
    // and scans (a progressive or multi-scan input's own script, or
    // libjpeg's layout where the encoder refuses that); it carries
    // `metadata` as EncodeJpeg writes it (WithJpegMetadata). RGB, CMYK and
    // YCCK inputs, progressive inputs whose scans leave coefficients out,
    // inputs with a component in no scan or coefficients beyond eight-bit
    // range, a grayscale input that the filter coloured, and failures of
    // libjpeg give an empty file and the reason. The Windows build, whose imaging component has no
    // coefficient access, gives an empty file and no reason. The blocks are
    // changed in place: call this once. The work is shared out on
    // `workers` where given. Throws ImageError when the pictures are not of
    // the JPEG's size.
    KeptBlocksJpeg Encode(const RgbImage& decoded, const RgbImage& faded, const ImageMetadata& metadata,
                          TaskRunner* workers = nullptr);

    // As Encode, where the filter may have faded TakePicture's picture in
    // place: the pixels to compare `faded` with are decoded once more from
    // the coefficients, a row at a time, which costs no second picture and
    // no second Huffman decoding.
    KeptBlocksJpeg EncodeFaded(const RgbImage& faded, const ImageMetadata& metadata, TaskRunner* workers = nullptr);

private:
    // Encode's work where the blocks are read again as they are written;
    // with `decoded`, the pixels to compare with are those.
    KeptBlocksJpeg EncodeStreamed(const RgbImage* decoded, const RgbImage& faded, const ImageMetadata& metadata);

    PixelBytes file;
    bool streamed = false;
    std::unique_ptr<JpegCoefficients> coefficients;
    bool coefficientsRead = true;
    // What a decoder of a strip of the picture reads, where threads decode
    // strips at once; empty otherwise.
    std::vector<std::uint8_t> standIn;
    RgbImage picture;
};

}  // namespace filter_host

#endif
