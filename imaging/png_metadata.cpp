/*
 * Turns a PNG's ancillary chunks into an ImageMetadata and writes an ImageMetadata back as such
 * chunks. For reading, Take gets the chunks in file order and routes them by type and place to
 * handlers that fill `space` (the colour state) and `metadata`, while `budget` limits what is
 * inflated and kept; Finish comes last and moves the result out. The colour chunks judge one
 * another through `space`, so their order matters, and a contradiction that sets space.invalid
 * discards all colour. Writing goes through AppendPngMetadataChunks, which puts profiles, gammas
 * and chromaticities through the same checks the reader uses.
 */
#include "png_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "png_chunks.h"

namespace filter_host {
namespace {

// These are constant expressions because Take uses them as case labels.
constexpr std::uint32_t kIccp = PngChunkType("iCCP");
constexpr std::uint32_t kSrgb = PngChunkType("sRGB");
constexpr std::uint32_t kGama = PngChunkType("gAMA");
constexpr std::uint32_t kChrm = PngChunkType("cHRM");
constexpr std::uint32_t kExif = PngChunkType("eXIf");
constexpr std::uint32_t kPhys = PngChunkType("pHYs");
constexpr std::uint32_t kText = PngChunkType("tEXt");
constexpr std::uint32_t kZtxt = PngChunkType("zTXt");
constexpr std::uint32_t kItxt = PngChunkType("iTXt");

// Gammas and chromaticities are whole numbers in units of 1/100000, so this stands for 1.0.
constexpr std::int32_t kFixedOne = 100000;
// 1 / 2.2 in those units, 0.45455.
constexpr std::uint32_t kSrgbGamma = 45455;
// White, red, green, blue: x then y, times 100000.
constexpr std::array<std::int32_t, 8> kSrgbEndPoints = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
// Text at least this long is written compressed.
constexpr std::size_t kCompressTextFrom = 1024;

// Fixed-point arithmetic done as libpng does it, in double precision with
// rounding, so that borderline values are judged alike.
bool MulDiv(std::int64_t a, std::int64_t times, std::int64_t divisor, std::int32_t* result) {
    // Callers pass differences and sums as divisors and count on a false here, rather than testing
    // for zero themselves.
    if (divisor == 0) {
        return false;
    }
    double r = static_cast<double>(a);
    r *= static_cast<double>(times);
    r /= static_cast<double>(divisor);
    r = std::floor(r + .5);
    // The range is tested while the value is still a double, because converting one that does not
    // fit an int32 is undefined. On failure `*result` is left as it was.
    if (r > 2147483647. || r < -2147483648.) {
        return false;
    }
    *result = static_cast<std::int32_t>(r);
    return true;
}

// 1 / a with both sides in units of 1/100000, hence the 1E10: 45455 gives 219998, that is 2.19998.
// Zero stands for no answer, either because `a` is zero or because the result overflows, as it
// does for 1 to 4 (1E10 / 4 is 2500000000).
std::int32_t Reciprocal(std::int32_t a) {
    if (a == 0) {
        return 0;
    }
    const double r = std::floor(1E10 / a + .5);
    return r <= 2147483647. && r >= -2147483648. ? static_cast<std::int32_t>(r) : 0;
}

// `delta` is inclusive and applies to each of the eight values separately, in units of 1/100000.
bool EndPointsMatch(const std::array<std::int32_t, 8>& a, const std::array<std::int32_t, 8>& b, std::int32_t delta) {
    for (std::size_t i = 0; i < 8; ++i) {
        if (a[i] < b[i] - delta || a[i] > b[i] + delta) {
            return false;
        }
    }
    return true;
}

// Tristimulus values in units of 1/100000, scaled so that the three colours together make a white
// whose Y is 1. Colour c (0 red, 1 green, 2 blue) starts at v[3 * c].
struct Xyz {
    std::int32_t v[9];  // red X Y Z, green X Y Z, blue X Y Z
};

// Positions in an end point array, in the order kSrgbEndPoints and the cHRM chunk use. Each y
// directly follows its x and the colours follow one another, which `colour + 1` and `kRedX + 2 *
// c` below depend on.
constexpr std::size_t kWhiteX = 0;
constexpr std::size_t kWhiteY = 1;
constexpr std::size_t kRedX = 2;
constexpr std::size_t kRedY = 3;
constexpr std::size_t kGreenX = 4;
constexpr std::size_t kGreenY = 5;
constexpr std::size_t kBlueX = 6;
constexpr std::size_t kBlueY = 7;

// The tristimulus values of the end points, false when the chromaticities
// describe no possible colour space.
bool XyzFromXy(const std::array<std::int32_t, 8>& xy, Xyz* xyz) {
    // x, y and the implied z = 1 - x - y must all lie between 0 and 1. This also keeps every
    // difference taken below within 100000 either way.
    for (const std::size_t colour : {kRedX, kGreenX, kBlueX}) {
        if (xy[colour] < 0 || xy[colour] > kFixedOne || xy[colour + 1] < 0 ||
            xy[colour + 1] > kFixedOne - xy[colour]) {
            return false;
        }
    }
    // White's y must be at least 5 because its reciprocal is needed below, and Reciprocal
    // overflows to 0 for anything smaller.
    if (xy[kWhiteX] < 0 || xy[kWhiteX] > kFixedOne || xy[kWhiteY] < 5 || xy[kWhiteY] > kFixedOne - xy[kWhiteX]) {
        return false;
    }
    std::int32_t left = 0;
    std::int32_t right = 0;
    // The products can reach 100000 * 100000 = 1E10, too much for an int32; divided by 7 they stay
    // under 1428571429. The 7 cancels out, since these values are only used in a ratio with others
    // divided the same way.
    if (!MulDiv(xy[kGreenX] - xy[kBlueX], xy[kRedY] - xy[kBlueY], 7, &left) ||
        !MulDiv(xy[kGreenY] - xy[kBlueY], xy[kRedX] - xy[kBlueX], 7, &right)) {
        return false;
    }
    const std::int64_t denominator = static_cast<std::int64_t>(left) - right;
    // The inverse of red's scale, the factor that turns red's x, y, z into X, Y, Z. The three
    // scales add up to 1 / white y, so with all of them positive each inverse must be greater than
    // white y. For the sRGB end points it comes to 155193.
    std::int32_t redInverse = 0;
    if (!MulDiv(xy[kGreenX] - xy[kBlueX], xy[kWhiteY] - xy[kBlueY], 7, &left) ||
        !MulDiv(xy[kGreenY] - xy[kBlueY], xy[kWhiteX] - xy[kBlueX], 7, &right) ||
        !MulDiv(xy[kWhiteY], denominator, static_cast<std::int64_t>(left) - right, &redInverse) ||
        redInverse <= xy[kWhiteY]) {
        return false;
    }
    // The same for green, with red and green changing places; the sRGB end points give 83896.
    std::int32_t greenInverse = 0;
    if (!MulDiv(xy[kRedY] - xy[kBlueY], xy[kWhiteX] - xy[kBlueX], 7, &left) ||
        !MulDiv(xy[kRedX] - xy[kBlueX], xy[kWhiteY] - xy[kBlueY], 7, &right) ||
        !MulDiv(xy[kWhiteY], denominator, static_cast<std::int64_t>(left) - right, &greenInverse) ||
        greenInverse <= xy[kWhiteY]) {
        return false;
    }
    // Blue gets what the other two scales leave of 1 / white y, and nothing or less means the
    // white lies outside what the colours can mix. For sRGB this is 303951 - 64436 - 119195 =
    // 120320.
    const std::int64_t blueScale = static_cast<std::int64_t>(Reciprocal(xy[kWhiteY])) - Reciprocal(redInverse) -
                                   Reciprocal(greenInverse);
    if (blueScale <= 0) {
        return false;
    }
    // Red and green are divided by their inverses, while blue, whose scale is known directly, is
    // multiplied by it. For sRGB, red's X is 64000 * 100000 / 155193 = 41239 and blue's Y is 6000
    // * 120320 / 100000 = 7219.
    const std::int64_t inverses[2] = {redInverse, greenInverse};
    for (std::size_t c = 0; c < 2; ++c) {
        const std::int32_t x = xy[kRedX + 2 * c];
        const std::int32_t y = xy[kRedY + 2 * c];
        if (!MulDiv(x, kFixedOne, inverses[c], &xyz->v[3 * c]) || !MulDiv(y, kFixedOne, inverses[c], &xyz->v[3 * c + 1]) ||
            !MulDiv(kFixedOne - x - y, kFixedOne, inverses[c], &xyz->v[3 * c + 2])) {
            return false;
        }
    }
    return MulDiv(xy[kBlueX], blueScale, kFixedOne, &xyz->v[6]) && MulDiv(xy[kBlueY], blueScale, kFixedOne, &xyz->v[7]) &&
           MulDiv(kFixedOne - xy[kBlueX] - xy[kBlueY], blueScale, kFixedOne, &xyz->v[8]);
}

// The way back from XyzFromXy: a colour's x and y are its X and Y divided by its X + Y + Z, and
// white is the sum of the three colours. A zero sum makes MulDiv fail, and so this too.
bool XyFromXyz(const Xyz& xyz, std::array<std::int32_t, 8>* xy) {
    std::int64_t whiteSum = 0;
    std::int64_t whiteX = 0;
    std::int64_t whiteY = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        const std::int64_t sum = static_cast<std::int64_t>(xyz.v[3 * c]) + xyz.v[3 * c + 1] + xyz.v[3 * c + 2];
        if (!MulDiv(xyz.v[3 * c], kFixedOne, sum, &(*xy)[kRedX + 2 * c]) ||
            !MulDiv(xyz.v[3 * c + 1], kFixedOne, sum, &(*xy)[kRedY + 2 * c])) {
            return false;
        }
        whiteSum += sum;
        whiteX += xyz.v[3 * c];
        whiteY += xyz.v[3 * c + 1];
    }
    return MulDiv(whiteX, kFixedOne, whiteSum, &(*xy)[kWhiteX]) && MulDiv(whiteY, kFixedOne, whiteSum, &(*xy)[kWhiteY]);
}

// Chromaticities that a colour-managed reader can turn into a colour space:
// they invert, and invert back to themselves.
bool ChromaticitiesPossible(const std::array<std::int32_t, 8>& xy) {
    // The tolerance of 5 (0.00005) allows for the rounding of the many steps there and back; a
    // larger difference means the values are too extreme to be computed with.
    Xyz xyz{};
    std::array<std::int32_t, 8> back{};
    return XyzFromXy(xy, &xyz) && XyFromXyz(xyz, &back) && EndPointsMatch(xy, back, 5);
}

// Gammas more than 5% apart.
bool GammasDiffer(std::uint32_t existing, std::uint32_t candidate) {
    // A ratio that cannot be computed, as with a candidate of zero, counts as a difference.
    // Against 45455, a candidate of 45000 gives 101011 and passes, while 50000 gives 90910 and
    // differs.
    std::int32_t ratio = 0;
    return !MulDiv(existing, kFixedOne, candidate, &ratio) || ratio < kFixedOne - 5000 || ratio > kFixedOne + 5000;
}

bool GammaInRange(std::uint32_t gamma) {
    return gamma >= 16 && gamma <= 625000000;
}

bool FourBytesAre(const std::uint8_t* at, const char* name) {
    return std::memcmp(at, name, 4) == 0;
}

// The checks of an ICC profile a PNG reader makes before it trusts one: its
// length, its header's signature, class, colour space (RGB in a colour image,
// gray in a gray one) and connection space, and its tag table.
bool ProfileFits(const std::vector<std::uint8_t>& profile, bool colourImage) {
    const std::size_t length = profile.size();
    // 132 bytes are the 128-byte header and the tag count after it, so the fixed offsets read
    // below are all inside the profile. The length is tested first, which lets callers pass a
    // shorter or empty profile.
    if (length < 132 || ReadBigEndian32(profile.data()) != length) {
        return false;
    }
    const std::uint8_t* header = profile.data();
    // Byte 8 is the major version; from version 4 on a profile's length must be a multiple of
    // four.
    if (header[8] > 3 && (length & 3) != 0) {
        return false;
    }
    const std::uint32_t tagCount = ReadBigEndian32(header + 128);
    // The first limit is the largest count for which 132 + 12 * count still fits 32 bits. The
    // second is only a quick bound, as it leaves out the 132 bytes before the table; the loop
    // below tests each entry exactly.
    if (tagCount > 357913930u || length / 12 < tagCount) {
        return false;
    }
    if (ReadBigEndian32(header + 64) >= 0xFFFF || !FourBytesAre(header + 36, "acsp")) {
        return false;
    }
    if (FourBytesAre(header + 16, "RGB ")) {
        if (!colourImage) {
            return false;
        }
    } else if (FourBytesAre(header + 16, "GRAY")) {
        if (colourImage) {
            return false;
        }
    } else {
        return false;
    }
    // Abstract and device link profiles describe a conversion between colours, not the colours of
    // an image.
    if (FourBytesAre(header + 12, "abst") || FourBytesAre(header + 12, "link")) {
        return false;
    }
    if (!FourBytesAre(header + 20, "XYZ ") && !FourBytesAre(header + 20, "Lab ")) {
        return false;
    }
    for (std::uint32_t i = 0; i < tagCount; ++i) {
        const std::size_t entry = 132 + 12 * static_cast<std::size_t>(i);
        if (entry + 12 > length) {
            return false;
        }
        const std::uint32_t start = ReadBigEndian32(header + entry + 4);
        const std::uint32_t size = ReadBigEndian32(header + entry + 8);
        // Written as a subtraction so that a large start and size cannot wrap around in 32 bits
        // and seem to fit. Tags may overlap or share data.
        if (start > length || size > length - start) {
            return false;
        }
    }
    return true;
}

// The length of the NUL-terminated string at the start of [data, data+size),
// or `size` when there is no NUL.
std::size_t TerminatedLength(const std::uint8_t* data, std::size_t size) {
    const void* nul = std::memchr(data, 0, size);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
}

// Text as a reader hands it over: up to its first NUL.
std::string TextUpToNul(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), TerminatedLength(data, size));
}

// Corrupt also covers a stream that ends early and a zlib that would not start. Only Done means
// that `out` holds the whole result.
enum class MetadataInflation { Done, BeyondCap, Corrupt };

// The whole zlib stream `data` inflated into `out`; inflating stops as soon
// as it would pass `cap` bytes (`out` is then empty), so that a small chunk
// never costs more than the cap.
MetadataInflation InflateMetadata(const std::uint8_t* data, std::size_t size, std::size_t cap,
                                  std::vector<std::uint8_t>& out) {
    out.clear();
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return MetadataInflation::Corrupt;
    }
    std::uint8_t piece[16384];
    stream.next_in = const_cast<Bytef*>(data);  // zlib's type is not const but only reads
    int result = Z_OK;
    bool beyondCap = false;
    std::size_t left = size;
    do {
        // zlib counts its input in a uInt, so larger input is handed over in parts of at most 1
        // GiB; `next_in` moves on by itself from part to part.
        const std::size_t feed = std::min<std::size_t>(left, 1u << 30);
        stream.avail_in = static_cast<uInt>(feed);
        do {
            stream.next_out = piece;
            stream.avail_out = sizeof piece;
            result = inflate(&stream, Z_NO_FLUSH);
            const std::size_t produced = sizeof piece - stream.avail_out;
            // Tested before the piece is added, so `out` never grows past the cap. Output of
            // exactly `cap` bytes still passes.
            if (out.size() + produced > cap) {
                beyondCap = true;
                break;
            }
            out.insert(out.end(), piece, piece + produced);
        } while (result == Z_OK && stream.avail_out == 0);
        left -= feed - stream.avail_in;
    } while (!beyondCap && result == Z_OK && left > 0 && stream.avail_in == 0);
    inflateEnd(&stream);
    if (beyondCap) {
        out.clear();
        return MetadataInflation::BeyondCap;
    }
    // Only Z_STREAM_END shows that the stream was complete and its checksum right. Bytes after its
    // end are ignored.
    return result == Z_STREAM_END ? MetadataInflation::Done : MetadataInflation::Corrupt;
}

}  // namespace

PngMetadataReader::PngMetadataReader(bool colourImage) : colour(colourImage) {}

// Asks the budget for room to keep `bytes`. A refusal is recorded under `kind`, for the sentence
// Finish puts in `dropped`, so callers simply return when this is false.
bool PngMetadataReader::Afford(std::size_t bytes, const char* kind) {
    if (budget.Keep(bytes)) {
        return true;
    }
    budget.Drop(kind);
    return false;
}

// Inflates within what the budget allows at this moment. The work is charged even when the stream
// turns out corrupt, and one stopped at the cap is charged as cap + 1, since its output has been
// cleared. Only the cap is recorded as a drop; a corrupt stream just yields nothing.
std::optional<std::vector<std::uint8_t>> PngMetadataReader::Inflated(const std::uint8_t* data, std::size_t size,
                                                                      const char* kind) {
    const std::size_t cap = budget.InflationCap();
    std::vector<std::uint8_t> inflated;
    const MetadataInflation result = InflateMetadata(data, size, cap, inflated);
    budget.Inflated(result == MetadataInflation::BeyondCap ? cap + 1 : inflated.size());
    if (result == MetadataInflation::BeyondCap) {
        budget.Drop(kind);
    }
    if (result != MetadataInflation::Done) {
        return std::nullopt;
    }
    return inflated;
}

// The place decides what counts: colour chunks only before the palette, pHYs anywhere before the
// end of the image data, EXIF and text wherever they stand. A chunk in the wrong place is ignored
// and does not make the colour invalid.
void PngMetadataReader::Take(std::uint32_t type, const std::uint8_t* data, std::size_t size, PngChunkPlace place) {
    const bool beforePalette = place == PngChunkPlace::BeforePalette;
    switch (type) {
    case kIccp:
        if (beforePalette) {
            TakeProfile(data, size);
        }
        return;
    case kSrgb:
        if (beforePalette) {
            TakeSrgb(data, size);
        }
        return;
    case kGama:
        if (beforePalette) {
            TakeGamma(data, size);
        }
        return;
    case kChrm:
        if (beforePalette) {
            TakeChromaticities(data, size);
        }
        return;
    case kPhys:
        if (place != PngChunkPlace::AfterImageData) {
            TakeResolution(data, size);
        }
        return;
    case kExif:
        TakeExif(data, size);
        return;
    case kText:
    case kZtxt:
    case kItxt:
        if (type == kText) {
            TakeText(data, size);
        } else if (type == kZtxt) {
            TakeCompressedText(data, size);
        } else {
            TakeInternationalText(data, size);
        }
        return;
    default:
        return;
    }
}

// A chunk under 14 bytes, or a second profile after a good one, is passed over without harm to the
// colour already taken.
void PngMetadataReader::TakeProfile(const std::uint8_t* data, std::size_t size) {
    if (size < 14 || space.invalid || !space.profile.empty()) {
        return;
    }
    // Whatever is wrong with a profile (or a profile after sRGB) leaves the
    // colour of the file unknown, so every colour chunk goes with it.
    space.invalid = true;
    if (space.haveIntent) {
        return;
    }
    // Looking at 81 bytes at most is enough to tell a keyword of 1 to 79 characters from a longer
    // or unterminated one. The byte after the NUL is the compression method, of which only 0
    // (deflate) exists.
    const std::size_t keywordLength = TerminatedLength(data, std::min<std::size_t>(size, 81));
    if (keywordLength < 1 || keywordLength > 79 || keywordLength + 1 >= size || data[keywordLength + 1] != 0) {
        return;
    }
    std::optional<std::vector<std::uint8_t>> profile =
        Inflated(data + keywordLength + 2, size - keywordLength - 2, "ICC profile");
    if (!profile || profile->size() < 132) {
        return;
    }
    const std::uint32_t declared = ReadBigEndian32(profile->data());
    if (declared > profile->size()) {
        return;
    }
    // Bytes past the length the profile declares are cut off, because ProfileFits wants the two
    // lengths equal. A declared length below 132 is refused there.
    profile->resize(declared);
    if (!ProfileFits(*profile, colour)) {
        return;
    }
    if (!Afford(profile->size(), "ICC profile")) {
        return;
    }
    // Reached only when every test has passed; each return above, including the one for a profile
    // over budget, leaves the colour invalid.
    space.invalid = false;
    space.profile = std::move(*profile);
}

// An sRGB chunk fixes gamma and end points too, overwriting those of an earlier gAMA or cHRM.
// `fromGamma` and `fromChromaticities` stay set, so another gAMA or cHRM after it is still a
// duplicate. A second sRGB, or an intent outside 0 to 3, makes all colour invalid.
void PngMetadataReader::TakeSrgb(const std::uint8_t* data, std::size_t size) {
    if (size != 1 || space.invalid) {
        return;
    }
    if (space.haveIntent || data[0] >= 4) {
        space.invalid = true;
        return;
    }
    space.haveIntent = true;
    space.fromSrgb = true;
    space.intent = data[0];
    space.endPoints = kSrgbEndPoints;
    space.gamma = kSrgbGamma;
}

void PngMetadataReader::TakeGamma(const std::uint8_t* data, std::size_t size) {
    if (size != 4 || space.invalid) {
        return;
    }
    const std::uint32_t gamma = ReadBigEndian32(data);
    if (!GammaInRange(gamma) || space.fromGamma) {
        space.invalid = true;
        return;
    }
    // Beside sRGB, a gamma more than 5% off is ignored and sRGB's own stays; a closer one replaces
    // it. An ignored gamma does not set `fromGamma`, so it does not count as the one gAMA allowed.
    if (space.gamma && space.fromSrgb && GammasDiffer(*space.gamma, gamma)) {
        return;
    }
    space.gamma = gamma;
    space.fromGamma = true;
}

void PngMetadataReader::TakeChromaticities(const std::uint8_t* data, std::size_t size) {
    if (size != 32 || space.invalid) {
        return;
    }
    if (space.fromChromaticities) {
        space.invalid = true;
        return;
    }
    std::array<std::int32_t, 8> xy{};
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint32_t value = ReadBigEndian32(data + 4 * i);
        // A value that does not fit a signed 32-bit number causes the chunk to be ignored, unlike
        // impossible chromaticities, which make all colour invalid.
        if (value > 0x7FFFFFFFu) {
            return;
        }
        xy[i] = static_cast<std::int32_t>(value);
    }
    // A second cHRM has returned above, so end points already present come from sRGB, and these
    // may differ from them by at most 100 (0.001).
    if (!ChromaticitiesPossible(xy) || (space.endPoints && !EndPointsMatch(xy, *space.endPoints, 100))) {
        space.invalid = true;
        return;
    }
    space.endPoints = xy;
    space.fromChromaticities = true;
}

// The first block accepted wins. One refused for its first bytes or by the budget does not set
// `haveExif`, so a later one may still be taken.
void PngMetadataReader::TakeExif(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || haveExif) {
        return;
    }
    // A byte-order mark, or at least two equal bytes where one would be.
    if (data[1] != 'M' && data[1] != 'I' && data[0] != data[1]) {
        return;
    }
    if (!Afford(size, "EXIF block")) {
        return;
    }
    haveExif = true;
    metadata.exif.assign(data, data + size);
}

void PngMetadataReader::TakeResolution(const std::uint8_t* data, std::size_t size) {
    if (size != 9 || metadata.resolution) {
        return;
    }
    const std::uint32_t x = ReadBigEndian32(data);
    const std::uint32_t y = ReadBigEndian32(data + 4);
    // A zero is kept out of the picture, but still counts as the one pHYs.
    metadata.resolution = ImageMetadata::Resolution{x, y, data[8] == 1};
}

void PngMetadataReader::TakeText(const std::uint8_t* data, std::size_t size) {
    const std::size_t keywordLength = TerminatedLength(data, size);
    // Without a NUL the whole chunk is the keyword and the text is empty; the minimum keeps the
    // start from passing the end. Unlike the compressed kinds, the keyword's length is not checked
    // here.
    const std::size_t textStart = std::min(size, keywordLength + 1);
    std::string text = TextUpToNul(data + textStart, size - textStart);
    if (!Afford(keywordLength + text.size(), "text chunk")) {
        return;
    }
    metadata.texts.push_back({std::string(reinterpret_cast<const char*>(data), keywordLength), std::move(text), false});
}

void PngMetadataReader::TakeCompressedText(const std::uint8_t* data, std::size_t size) {
    const std::size_t keywordLength = TerminatedLength(data, std::min<std::size_t>(size, 80));
    if (keywordLength < 1 || keywordLength > 79 || keywordLength + 1 >= size || data[keywordLength + 1] != 0) {
        return;
    }
    const std::optional<std::vector<std::uint8_t>> text =
        Inflated(data + keywordLength + 2, size - keywordLength - 2, "text chunk");
    // The charge covers everything inflated, although only the part before the first NUL is kept.
    if (!text || !Afford(keywordLength + text->size(), "text chunk")) {
        return;
    }
    metadata.texts.push_back({std::string(reinterpret_cast<const char*>(data), keywordLength),
                              TextUpToNul(text->data(), text->size()), false});
}

void PngMetadataReader::TakeInternationalText(const std::uint8_t* data, std::size_t size) {
    const std::size_t keywordLength = TerminatedLength(data, std::min<std::size_t>(size, 80));
    // Five bytes at least must follow the keyword: its NUL, the compression flag, the method, and
    // the NULs ending the language and the translated keyword. The method matters only when the
    // flag is 1.
    if (keywordLength < 1 || keywordLength > 79 || keywordLength + 5 > size) {
        return;
    }
    const std::uint8_t compressed = data[keywordLength + 1];
    const std::uint8_t method = data[keywordLength + 2];
    if (compressed > 1 || (compressed == 1 && method != 0)) {
        return;
    }
    std::size_t at = keywordLength + 3;
    // If the NUL is missing, TerminatedLength returns all that remains and the 1 added takes `at`
    // past the end, which the tests after each step catch. The language must leave at least a byte
    // for the next NUL, but the text may be empty: a 6-byte chunk with a 1-letter keyword goes
    // from 4 to 5 to 6, and is kept.
    at += TerminatedLength(data + at, size - at) + 1;  // the language
    if (at >= size) {
        return;
    }
    at += TerminatedLength(data + at, size - at) + 1;  // the translated keyword
    if (at > size) {
        return;
    }
    std::string text;
    if (compressed == 1) {
        const std::optional<std::vector<std::uint8_t>> inflated = Inflated(data + at, size - at, "text chunk");
        if (!inflated) {
            return;
        }
        text = TextUpToNul(inflated->data(), inflated->size());
    } else {
        text = TextUpToNul(data + at, size - at);
    }
    if (!Afford(keywordLength + text.size(), "text chunk")) {
        return;
    }
    metadata.texts.push_back({std::string(reinterpret_cast<const char*>(data), keywordLength), std::move(text), true});
}

// To be called once, after the last chunk, since it moves the result out of the reader. With
// invalid colour no profile, intent, gamma or chromaticities are passed on, but EXIF, resolution
// and texts still are.
ImageMetadata PngMetadataReader::Finish() {
    if (!space.invalid) {
        metadata.iccProfile = std::move(space.profile);
        metadata.srgbIntent = space.intent;
        if (space.gamma && *space.gamma > 0) {
            metadata.gamma = space.gamma;
        }
        if (space.endPoints) {
            std::array<std::uint32_t, 8> points{};
            for (std::size_t i = 0; i < 8; ++i) {
                points[i] = static_cast<std::uint32_t>(std::max((*space.endPoints)[i], 0));
            }
            metadata.chromaticities = points;
        }
    }
    // Done only here, so that until now a pHYs with a zero kept later ones from being taken.
    if (metadata.resolution && (metadata.resolution->x == 0 || metadata.resolution->y == 0)) {
        metadata.resolution.reset();
    }
    metadata.dropped = budget.DroppedSentence();
    return std::move(metadata);
}

namespace {

// zlib's window for `size` bytes of input: no larger than the data needs,
// as libpng chooses it, so that small chunks say so in their header.
int WindowBitsFor(std::size_t size) {
    // Each step halves the window while half of it still holds the data and 262 bytes more. For
    // 1000 bytes, 1262 fits 16384, 8192, 4096 and 2048 but not 1024, which leaves 11 bits. Even
    // for no data it stops at 9.
    int windowBits = 15;
    if (size <= 16384) {
        unsigned halfWindow = 1u << (windowBits - 1);
        while (size + 262 <= halfWindow) {
            halfWindow >>= 1;
            --windowBits;
        }
    }
    return windowBits;
}

// Lowers the window size the zlib header states to the smallest that covers
// `inputSize`, mending the header's check bits.
void NarrowZlibHeader(std::vector<std::uint8_t>& stream, std::size_t inputSize) {
    if (inputSize > 16384 || stream.size() < 2) {
        return;
    }
    unsigned cmf = stream[0];
    // The low four bits must say deflate, and the high four, the window's bits less 8, may be 7 at
    // most.
    if ((cmf & 0x0F) != 8 || (cmf & 0xF0) > 0x70) {
        return;
    }
    unsigned info = cmf >> 4;
    unsigned halfWindow = 1u << (info + 7);
    if (inputSize > halfWindow) {
        return;
    }
    // No match can reach back further than the input is long, so a window of that size is enough
    // for any reader. For 1000 bytes 0x38 (2048) becomes 0x28 (1024). The body runs before `info`
    // is tested, which relies on `info` being at least 1; it is, as WindowBitsFor returns at least
    // 9.
    do {
        halfWindow >>= 1;
        --info;
    } while (info > 0 && inputSize <= halfWindow);
    cmf = (cmf & 0x0F) | (info << 4);
    stream[0] = static_cast<std::uint8_t>(cmf);
    // The first two bytes, read as one big-endian number, must be a multiple of 31. The level bits
    // are kept and the low five worked out anew: 0x2880 leaves 14, so 17 is added and 0x2891 is 31
    // * 335.
    unsigned flags = stream[1] & 0xE0u;
    flags += 0x1F - ((cmf << 8) + flags) % 0x1F;
    stream[1] = static_cast<std::uint8_t>(flags);
}

// `size` bytes as one zlib stream at zlib's default level.
std::vector<std::uint8_t> DeflateMetadata(const std::uint8_t* data, std::size_t size) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, WindowBitsFor(size), 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw ImageError("cannot start the PNG metadata compressor");
    }
    // With at least deflateBound's size to write to, a single call with Z_FINISH completes the
    // stream, so anything but Z_STREAM_END is an error.
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(size)) + 16);
    stream.next_in = const_cast<Bytef*>(data);  // zlib's type is not const but only reads
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Before the test, so that zlib's state is freed when the error is thrown.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw ImageError("the PNG metadata compressor failed");
    }
    NarrowZlibHeader(out, size);
    return out;
}

// A keyword as a writer stores it: printable Latin-1 only, runs of spaces
// and other characters made one space, no space at either end, at most 79
// characters. Empty when nothing is left.
std::string CleanKeyword(const std::string& keyword) {
    std::string clean;
    // Starting as if a space had just been written drops the leading ones. A keyword of two
    // spaces, a, two tabs, b and a space becomes "a b"; its last space is taken off after the
    // loop, as is one left by the cut at 79.
    bool space = true;
    for (const char c : keyword) {
        if (c == '\0' || clean.size() >= 79) {
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if ((byte > 32 && byte <= 126) || byte >= 161) {
            clean.push_back(c);
            space = false;
        } else if (!space) {
            clean.push_back(' ');
            space = true;
        }
    }
    if (!clean.empty() && space) {
        clean.pop_back();
    }
    return clean;
}

void Append(std::vector<std::uint8_t>& data, const std::string& text) {
    data.insert(data.end(), text.begin(), text.end());
}

// Appends one text as iTXt, zTXt or tEXt. An entry whose keyword is empty after cleaning is left
// out, since a PNG keyword needs at least one character.
void AppendTextChunk(const ImageMetadata::Text& entry, std::vector<std::uint8_t>& png) {
    const std::string keyword = CleanKeyword(entry.keyword);
    if (keyword.empty()) {
        return;
    }
    const std::string text = entry.text.substr(0, entry.text.find('\0'));
    // A text that is empty once cut at its NUL is written plain, however long the entry was.
    const bool compress = entry.text.size() >= kCompressTextFrom && !text.empty();
    std::vector<std::uint8_t> data;
    Append(data, keyword);
    data.push_back(0);
    const auto* textBytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (entry.international) {
        // iTXt has a compression flag and is one type for both cases, while Latin-1 text changes
        // its type to zTXt and has only the method byte.
        data.push_back(compress ? 1 : 0);
        data.push_back(0);  // deflate
        data.push_back(0);  // no language
        data.push_back(0);  // no translated keyword
    } else if (compress) {
        data.push_back(0);  // deflate
    }
    if (compress) {
        const std::vector<std::uint8_t> deflated = DeflateMetadata(textBytes, text.size());
        data.insert(data.end(), deflated.begin(), deflated.end());
    } else {
        Append(data, text);
    }
    const std::uint32_t type = entry.international ? kItxt : compress ? kZtxt : kText;
    AppendPngChunk(type, data, png);
}

void AppendBigEndian32To(std::vector<std::uint8_t>& data, std::uint32_t value) {
    AppendBigEndian32(value, data);
}

// The colour chunks without a profile, each kept only where a reader would
// accept it beside the others.
void AppendColourChunks(const ImageMetadata& metadata, std::vector<std::uint8_t>& png) {
    // An intent or gamma out of range leaves out all the colour chunks, not just its own.
    if ((metadata.srgbIntent && (*metadata.srgbIntent < 0 || *metadata.srgbIntent >= 4)) ||
        (metadata.gamma && !GammaInRange(*metadata.gamma))) {
        return;
    }
    bool writeGamma = metadata.gamma.has_value();
    // TakeGamma would ignore such a gamma beside sRGB, so it is not written.
    if (writeGamma && metadata.srgbIntent && GammasDiffer(kSrgbGamma, *metadata.gamma)) {
        writeGamma = false;
    }
    // The chromaticities are checked before the first chunk is appended, so an impossible set
    // leaves `png` untouched instead of with half of the colour description.
    std::array<std::int32_t, 8> xy{};
    if (metadata.chromaticities) {
        for (std::size_t i = 0; i < 8; ++i) {
            const std::uint32_t value = (*metadata.chromaticities)[i];
            if (value > 0x7FFFFFFFu) {
                return;
            }
            xy[i] = static_cast<std::int32_t>(value);
        }
        if (!ChromaticitiesPossible(xy)) {
            return;
        }
    }
    if (writeGamma) {
        std::vector<std::uint8_t> data;
        AppendBigEndian32To(data, *metadata.gamma);
        AppendPngChunk(kGama, data, png);
    }
    if (metadata.srgbIntent) {
        const std::uint8_t intent = static_cast<std::uint8_t>(*metadata.srgbIntent);
        AppendPngChunk(kSrgb, &intent, 1, png);
    }
    if (metadata.chromaticities) {
        std::vector<std::uint8_t> data;
        for (const std::int32_t value : xy) {
            AppendBigEndian32To(data, static_cast<std::uint32_t>(value));
        }
        AppendPngChunk(kChrm, data, png);
    }
}

// Writes the layout TakeProfile reads: a name, its NUL, the method byte and the zlib stream. The
// name is fixed because the reader does not keep the one it finds.
void AppendProfileChunk(const std::vector<std::uint8_t>& profile, std::vector<std::uint8_t>& png) {
    static const std::string kName = "ICC profile";
    std::vector<std::uint8_t> data;
    Append(data, kName);
    data.push_back(0);
    data.push_back(0);  // deflate
    const std::vector<std::uint8_t> deflated = DeflateMetadata(profile.data(), profile.size());
    data.insert(data.end(), deflated.begin(), deflated.end());
    AppendPngChunk(kIccp, data, png);
}

}  // namespace

// Appends everything in one place, which must come before the palette and the image data, or Take
// would ignore the colour chunks. A profile excludes the other colour chunks, and one that does
// not fit the image (gray or RGB) is left out without falling back on them. Throws ImageError when
// compression fails, with the chunks appended so far still in `png`.
void AppendPngMetadataChunks(const ImageMetadata& metadata, bool gray, std::vector<std::uint8_t>& png) {
    if (!metadata.iccProfile.empty()) {
        if (ProfileFits(metadata.iccProfile, !gray)) {
            AppendProfileChunk(metadata.iccProfile, png);
        }
    } else {
        AppendColourChunks(metadata, png);
    }
    if (!metadata.exif.empty()) {
        AppendPngChunk(kExif, metadata.exif, png);
    }
    if (metadata.resolution) {
        std::vector<std::uint8_t> data;
        AppendBigEndian32To(data, metadata.resolution->x);
        AppendBigEndian32To(data, metadata.resolution->y);
        data.push_back(metadata.resolution->perMetre ? 1 : 0);
        AppendPngChunk(kPhys, data, png);
    }
    for (const ImageMetadata::Text& entry : metadata.texts) {
        AppendTextChunk(entry, png);
    }
}

}  // namespace filter_host
