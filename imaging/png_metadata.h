// The metadata chunks of a PNG (iCCP, sRGB, gAMA, cHRM, eXIf, pHYs, tEXt,
// zTXt, iTXt), read into ImageMetadata and written from it, by the rules
// libpng applies to them: what libpng would drop as damaged, out of place or
// inconsistent is dropped here too, and a chunk that libpng would keep reads
// to the same values.
#ifndef IMAGING_PNG_METADATA_H
#define IMAGING_PNG_METADATA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image.h"
#include "metadata_budget.h"

namespace filter_host {

// Where a chunk stands in the file, as far as metadata cares.
enum class PngChunkPlace { BeforePalette, BeforeImageData, AfterImageData };

// Collects a file's metadata from its ancillary chunks, in file order,
// within the metadata budget: what passes it is dropped, and named in the
// result's `dropped`.
class PngMetadataReader {
public:
    // `colourImage`: the header's colour type has the colour bit (RGB,
    // RGBA, palette), which decides which ICC profiles fit.
    explicit PngMetadataReader(bool colourImage);

    // One chunk's data, already checked against its CRC. Chunks of other
    // types are ignored.
    void Take(std::uint32_t type, const std::uint8_t* data, std::size_t size, PngChunkPlace place);

    // What was read; the reader is spent.
    ImageMetadata Finish();

private:
    struct ColourSpace {
        bool invalid = false;
        bool haveIntent = false;  // from sRGB or iCCP, whichever came first
        bool fromSrgb = false;
        bool fromGamma = false;
        bool fromChromaticities = false;
        std::optional<int> intent;
        std::optional<std::uint32_t> gamma;
        std::optional<std::array<std::int32_t, 8>> endPoints;
        std::vector<std::uint8_t> profile;
    };

    void TakeProfile(const std::uint8_t* data, std::size_t size);
    void TakeSrgb(const std::uint8_t* data, std::size_t size);
    void TakeGamma(const std::uint8_t* data, std::size_t size);
    void TakeChromaticities(const std::uint8_t* data, std::size_t size);
    void TakeExif(const std::uint8_t* data, std::size_t size);
    void TakeResolution(const std::uint8_t* data, std::size_t size);
    void TakeText(const std::uint8_t* data, std::size_t size);
    void TakeCompressedText(const std::uint8_t* data, std::size_t size);
    void TakeInternationalText(const std::uint8_t* data, std::size_t size);
    // Within the metadata budget; what is beyond it is dropped as a `kind`.
    std::optional<std::vector<std::uint8_t>> Inflated(const std::uint8_t* data, std::size_t size, const char* kind);
    bool Afford(std::size_t bytes, const char* kind);

    bool colour;
    MetadataBudget budget;
    ColourSpace space;
    bool haveExif = false;
    ImageMetadata metadata;
};

// Appends the chunks that carry `metadata` in a PNG of the given colour
// (gray: colour type 0), in the order a reader expects them before the image
// data: gAMA, then iCCP or sRGB, cHRM, eXIf, pHYs, then the text chunks (long
// text compressed). With a profile the colour chunks are left out. Anything
// a reader would refuse (a profile that does not fit the colour type, gamma
// out of range, impossible chromaticities, an empty keyword) is left out.
void AppendPngMetadataChunks(const ImageMetadata& metadata, bool gray, std::vector<std::uint8_t>& png);

}  // namespace filter_host

#endif
