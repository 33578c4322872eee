// What a JPEG carries besides its pixels, read from and written into the
// file's own bytes: the JFIF density (APP0), EXIF (APP1), the ICC profile in
// numbered APP2 pieces and comments (COM). It needs no codec, so every build
// keeps the same metadata in the same markers whichever encoder made the
// scans.
#ifndef IMAGING_JPEG_MARKERS_H
#define IMAGING_JPEG_MARKERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image.h"

namespace filter_host {

// A marker segment with a length field: its code (the byte after 0xFF), and
// where its data (after the two length bytes) lies in the file.
struct JpegSegment {
    std::uint8_t marker;
    std::size_t dataOffset;
    std::size_t dataLength;
};

// The segments from the start-of-image marker to the first start-of-scan
// (or end-of-image), in file order, and where that start-of-scan marker
// begins. The walk stops early, keeping what it has found, at anything that
// is not a marker, at a length below two and at a length that runs past the
// end of the data: what lies beyond such a point cannot be told from scan
// data or garbage.
struct JpegHeader {
    std::vector<JpegSegment> segments;
    std::optional<std::size_t> scanStart;  // its 0xFF byte; none when the walk stopped early
};
JpegHeader WalkJpegHeader(const std::uint8_t* data, std::size_t size);

// A frame header's marker: SOF0 to SOF15, but DHT, JPG and DAC.
bool IsJpegFrameHeader(unsigned marker);

// The bytes of a frame's quantised coefficients, as libjpeg holds them for
// a copy that keeps its blocks: two a coefficient, 64 a block, each
// component padded to whole MCUs. `frame` is the frame header's data
// (after its length), whole for its component count; `width` and `height`
// are the ones it states.
std::uint64_t CoefficientBytes(const std::uint8_t* frame, std::uint64_t width, std::uint64_t height);

// The metadata of the segments before the first scan. EXIF is the first
// APP1 that starts "Exif\0\0", without those six bytes; the profile is put
// together from its pieces by their sequence numbers and dropped when a
// piece is missing, repeated or numbered against the others; every comment
// is a text with the keyword "Comment"; the density is that of the last JFIF
// header, as decoders read it. Never throws on bad bytes.
ImageMetadata ReadJpegMetadata(const std::uint8_t* data, std::size_t size);

// The most profile bytes one file's APP2 pieces hold: 255 pieces of 65519.
constexpr std::size_t kMaxJpegIccProfile = 255 * std::size_t{65519};
// The most bytes one marker segment holds besides its two length bytes.
constexpr std::size_t kMaxJpegMarkerData = 65533;
// "Exif\0\0", which precedes the TIFF structure in APP1.
constexpr std::size_t kJpegExifPrefixBytes = 6;

// What of a picture's metadata a JPEG holds: the writer keeps exactly this,
// and the warning names the rest.
inline bool JpegHoldsExif(const std::vector<std::uint8_t>& exif) {
    return exif.size() + kJpegExifPrefixBytes <= kMaxJpegMarkerData;
}
inline bool JpegHoldsIccProfile(const std::vector<std::uint8_t>& profile) {
    return profile.size() <= kMaxJpegIccProfile;
}
inline bool JpegHoldsText(const ImageMetadata::Text& text) {
    return text.IsComment() && text.text.size() <= kMaxJpegMarkerData;
}

// `encoded`, a complete JPEG as an encoder wrote it, with every JFIF header,
// EXIF block, profile piece and comment it holds replaced by `metadata`'s:
// after the start-of-image marker a JFIF header with the resolution (dots
// per inch, or the pixel aspect ratio; 1:1 without one), EXIF, the profile's
// pieces and the comments, then the encoder's other segments and scans as
// they were. What a JPEG cannot hold (MetadataLeftOut names it) is left
// out. Throws ImageError when `encoded` is not a JPEG whose header can be
// walked.
std::vector<std::uint8_t> WithJpegMetadata(const std::vector<std::uint8_t>& encoded, const ImageMetadata& metadata);

}  // namespace filter_host

#endif
