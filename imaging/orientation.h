// The orientation an EXIF block gives a photo, and pictures turned upright
// by it.
#ifndef IMAGING_ORIENTATION_H
#define IMAGING_ORIENTATION_H

#include <cstdint>
#include <optional>
#include <vector>

#include "image.h"

namespace filter_host {

// The orientation tag (1 to 8) of the first image directory of `exif` (the
// TIFF structure from its byte-order mark on); nothing when there is none
// or the block is malformed. Every offset is checked against the block.
std::optional<int> ExifOrientation(const std::vector<std::uint8_t>& exif);

// Sets the orientation tag of `exif` to `orientation` where it is; false
// when there is no such tag to set.
bool SetExifOrientation(std::vector<std::uint8_t>& exif, int orientation);

// `image` as a viewer shows it under `orientation`: mirrored, turned or
// both, with width and height swapped for 5 to 8. Metadata comes along.
RgbImage Upright(const RgbImage& image, int orientation);

}  // namespace filter_host

#endif
