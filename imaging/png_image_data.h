// The image data of an 8-bit RGB or grayscale PNG (its IDAT chunks), built on many
// threads. The rows are cut into segments of whole rows; each segment is
// filtered and compressed on its own, primed with the 32 KiB before it as
// the deflate dictionary and ended on a byte boundary with a sync flush, so
// the segments join into one ordinary zlib stream whose Adler-32 is combined
// from theirs. Segments are cut by the picture's width alone, so the file is
// the same byte for byte whatever the number of threads.
#ifndef IMAGING_PNG_IMAGE_DATA_H
#define IMAGING_PNG_IMAGE_DATA_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"
#include "task_batch.h"

namespace filter_host {

// The colour types written: three samples a pixel, or one.
enum class PngColour { Rgb, Gray };

// Rows in each segment of a picture `width` pixels wide (the last segment may
// hold fewer): about a quarter of a megabyte of filtered rows, and never less
// than one row.
std::size_t PngRowsPerSegment(std::int32_t width, PngColour colour = PngColour::Rgb);

// Appends to `png` the IDAT chunks of `image` as 8-bit `colour` (for Gray,
// the first channel of each pixel) without interlacing, compressed at zlib
// `level` (0-9). The segments run as tasks of `workers` (null: all on this
// thread). Throws ImageError when zlib fails and std::bad_alloc when memory
// runs out.
void AppendPngImageData(const RgbImage& image, PngColour colour, int level, TaskRunner* workers,
                        std::vector<std::uint8_t>& png);

}  // namespace filter_host

#endif
