#include "png_image_data.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace filter_host {
namespace {

// The five PNG row filters, in the order of their type bytes.
enum class PngRowFilter : std::uint8_t { None, Sub, Up, Average, Paeth };

// A set of row filters, one bit per filter by its type byte.
using PngFilterSet = unsigned;

// Deflate looks back at most this far, so this much of the data before a
// segment is all the dictionary it can use.
constexpr std::size_t kDeflateWindow = 32 * 1024;
constexpr std::size_t kSegmentBytes = 256 * 1024;

std::size_t BytesPerPixel(PngColour colour) {
    return colour == PngColour::Gray ? 1 : 3;
}

std::size_t RowBytes(std::int32_t width, PngColour colour) {
    return BytesPerPixel(colour) * static_cast<std::size_t>(width);
}

std::size_t FilteredRowBytes(std::int32_t width, PngColour colour) {
    return 1 + RowBytes(width, colour);
}

// The measure the filter choice minimises: each byte's distance from zero
// when read as a signed value.
std::size_t SumOfMagnitudes(const std::uint8_t* bytes, std::size_t count) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned value = bytes[i];
        sum += value < 128 ? value : 256 - value;
    }
    return sum;
}

std::uint8_t Paeth(int left, int up, int upLeft) {
    const int towardsLeft = std::abs(up - upLeft);
    const int towardsUp = std::abs(left - upLeft);
    const int towardsUpLeft = std::abs(left + up - 2 * upLeft);
    if (towardsLeft <= towardsUp && towardsLeft <= towardsUpLeft) {
        return static_cast<std::uint8_t>(left);
    }
    return static_cast<std::uint8_t>(towardsUp <= towardsUpLeft ? up : upLeft);
}

// Each filter's row, written to `out` (rowBytes bytes). `previous` is never
// null here: the first row is filtered against a row of zeros.
void ApplyFilter(PngRowFilter filter, const std::uint8_t* row, const std::uint8_t* previous, std::size_t rowBytes,
                 std::size_t bpp, std::uint8_t* out) {
    switch (filter) {
    case PngRowFilter::None:
        std::memcpy(out, row, rowBytes);
        return;
    case PngRowFilter::Sub:
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out[i] = static_cast<std::uint8_t>(row[i] - (i >= bpp ? row[i - bpp] : 0));
        }
        return;
    case PngRowFilter::Up:
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out[i] = static_cast<std::uint8_t>(row[i] - previous[i]);
        }
        return;
    case PngRowFilter::Average:
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const unsigned left = i >= bpp ? row[i - bpp] : 0;
            out[i] = static_cast<std::uint8_t>(row[i] - ((left + previous[i]) >> 1));
        }
        return;
    case PngRowFilter::Paeth:
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0;
            const int upLeft = i >= bpp ? previous[i - bpp] : 0;
            out[i] = static_cast<std::uint8_t>(row[i] - Paeth(left, previous[i], upLeft));
        }
        return;
    }
}

struct CompressedSegment {
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    std::size_t rawBytes = 0;
};

// The top-down row `fromTop` of `image` in PNG's red-green-blue order, or
// its gray samples.
void ReadRow(const RgbImage& image, std::int32_t fromTop, PngColour colour, std::uint8_t* out) {
    const std::uint8_t* bgr = image.TopDownRow(fromTop);
    const std::size_t width = static_cast<std::size_t>(image.width);
    if (colour == PngColour::Gray) {
        for (std::size_t x = 0; x < width; ++x, bgr += 3) {
            out[x] = bgr[0];
        }
        return;
    }
    for (std::size_t x = 0; x < width; ++x, bgr += 3, out += 3) {
        out[0] = bgr[2];
        out[1] = bgr[1];
        out[2] = bgr[0];
    }
}

// The filters that can differ from None or each other on a picture of this
// size: a single column leaves nothing to the left, a single row nothing
// above.
PngFilterSet PngFiltersWorthTrying(std::int32_t width, std::int32_t height) {
    PngFilterSet filters = 0x1F;
    if (width == 1) {
        filters &= ~(1u << static_cast<unsigned>(PngRowFilter::Sub) | 1u << static_cast<unsigned>(PngRowFilter::Average) |
                     1u << static_cast<unsigned>(PngRowFilter::Paeth));
    }
    if (height == 1) {
        filters &= ~(1u << static_cast<unsigned>(PngRowFilter::Up) | 1u << static_cast<unsigned>(PngRowFilter::Average) |
                     1u << static_cast<unsigned>(PngRowFilter::Paeth));
    }
    return filters;
}

// Filters the top-down row `row` of `rowBytes` bytes, `bytesPerPixel` to a
// pixel, against `previous` (the row above, or null for the first row) with
// the filter of `filters` whose bytes have the smallest sum of magnitudes
// (each byte read as a signed value), the earlier filter on a tie. Writes the filter's type byte
// and the filtered row, 1 + rowBytes bytes, to `out`. `scratch` holds
// 4 * rowBytes bytes of working space.
void FilterPngRow(const std::uint8_t* row, const std::uint8_t* previous, std::size_t rowBytes,
                  std::size_t bytesPerPixel, PngFilterSet filters, std::uint8_t* scratch, std::uint8_t* out) {
    const std::vector<std::uint8_t> zeros(previous == nullptr ? rowBytes : 0, 0);
    const std::uint8_t* above = previous != nullptr ? previous : zeros.data();
    PngRowFilter best = PngRowFilter::None;
    std::size_t bestSum = SumOfMagnitudes(row, rowBytes);
    const std::uint8_t* bestRow = row;
    const PngRowFilter others[] = {PngRowFilter::Sub, PngRowFilter::Up, PngRowFilter::Average, PngRowFilter::Paeth};
    for (std::size_t i = 0; i < 4; ++i) {
        if ((filters & (1u << static_cast<unsigned>(others[i]))) == 0) {
            continue;
        }
        std::uint8_t* candidate = scratch + i * rowBytes;
        ApplyFilter(others[i], row, above, rowBytes, bytesPerPixel, candidate);
        const std::size_t sum = SumOfMagnitudes(candidate, rowBytes);
        if (sum < bestSum) {
            best = others[i];
            bestSum = sum;
            bestRow = candidate;
        }
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, bestRow, rowBytes);
}

// Rows [firstRow, endRow) filtered, one after another, as they stand in the
// image data.
std::vector<std::uint8_t> FilterRows(const RgbImage& image, PngColour colour, std::int32_t firstRow,
                                     std::int32_t endRow) {
    const std::size_t rowBytes = RowBytes(image.width, colour);
    std::vector<std::uint8_t> rgbRows(2 * rowBytes, 0);
    std::vector<std::uint8_t> scratch(4 * rowBytes);
    std::vector<std::uint8_t> filtered(static_cast<std::size_t>(endRow - firstRow) * (1 + rowBytes));
    std::uint8_t* previous = rgbRows.data();
    std::uint8_t* current = rgbRows.data() + rowBytes;
    if (firstRow > 0) {
        ReadRow(image, firstRow - 1, colour, previous);
    }
    const PngFilterSet filters = PngFiltersWorthTrying(image.width, image.height);
    std::uint8_t* out = filtered.data();
    for (std::int32_t y = firstRow; y < endRow; ++y, out += 1 + rowBytes) {
        ReadRow(image, y, colour, current);
        FilterPngRow(current, previous, rowBytes, BytesPerPixel(colour), filters, scratch.data(), out);
        std::swap(previous, current);
    }
    return filtered;
}

class Deflater {
public:
    explicit Deflater(int level) {
        // Raw deflate: the segments share one zlib header and checksum.
        if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
            throw ImageError("cannot start the PNG compressor");
        }
    }
    ~Deflater() { deflateEnd(&stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void Prime(const std::uint8_t* dictionary, std::size_t size) {
        if (size > 0 && deflateSetDictionary(&stream, dictionary, static_cast<uInt>(size)) != Z_OK) {
            throw ImageError("cannot prime the PNG compressor");
        }
    }

    // All of `data`, ended on a byte boundary (a sync flush), or as the last
    // block of the stream.
    std::vector<std::uint8_t> Compress(const std::uint8_t* data, std::size_t size, bool last) {
        std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(size)) + 16);
        stream.next_in = const_cast<Bytef*>(data);  // zlib's type is not const but only reads
        stream.avail_in = static_cast<uInt>(size);
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            const std::size_t written = stream.total_out;
            stream.next_out = out.data() + written;
            stream.avail_out = static_cast<uInt>(out.size() - written);
            const int result = deflate(&stream, flush);
            if (result == Z_STREAM_END || (result == Z_OK && !last && stream.avail_out > 0)) {
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                throw ImageError("the PNG compressor failed");
            }
            out.resize(out.size() * 2);
        }
        out.resize(stream.total_out);
        return out;
    }

private:
    z_stream stream{};
};

CompressedSegment CompressSegment(const RgbImage& image, PngColour colour, std::int32_t firstRow, std::int32_t endRow,
                                  int level, bool last) {
    const std::size_t filteredRowBytes = FilteredRowBytes(image.width, colour);
    // The rows just before the segment, filtered again here, give its
    // dictionary without waiting for the segment before.
    const auto dictionaryRows = static_cast<std::int32_t>(
        std::min<std::size_t>(static_cast<std::size_t>(firstRow),
                              (kDeflateWindow + filteredRowBytes - 1) / filteredRowBytes));
    const std::vector<std::uint8_t> filtered = FilterRows(image, colour, firstRow - dictionaryRows, endRow);
    const std::size_t ownStart = static_cast<std::size_t>(dictionaryRows) * filteredRowBytes;
    const std::size_t dictionaryBytes = std::min(ownStart, kDeflateWindow);

    CompressedSegment segment;
    segment.rawBytes = filtered.size() - ownStart;
    segment.adler = adler32(1, filtered.data() + ownStart, static_cast<uInt>(segment.rawBytes));
    Deflater deflater(level);
    deflater.Prime(filtered.data() + ownStart - dictionaryBytes, dictionaryBytes);
    segment.deflated = deflater.Compress(filtered.data() + ownStart, segment.rawBytes, last);
    return segment;
}

// The two bytes zlib itself puts before a stream of this level with a 32 KiB
// window, so that readers see the usual header.
void AppendZlibHeader(int level, std::vector<std::uint8_t>& out) {
    const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (levelFlags << 6);
    header += 31 - header % 31;
    out.push_back(static_cast<std::uint8_t>(header >> 8));
    out.push_back(static_cast<std::uint8_t>(header));
}

void AppendBigEndian32(std::uint32_t value, std::vector<std::uint8_t>& out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// One IDAT chunk holding `data`: length, type, data, CRC of type and data.
void AppendIdatChunk(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& png) {
    static constexpr std::uint8_t kType[4] = {'I', 'D', 'A', 'T'};
    AppendBigEndian32(static_cast<std::uint32_t>(data.size()), png);
    png.insert(png.end(), kType, kType + 4);
    png.insert(png.end(), data.begin(), data.end());
    uLong crc = crc32(0, kType, 4);
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    AppendBigEndian32(static_cast<std::uint32_t>(crc), png);
}

}  // namespace

std::size_t PngRowsPerSegment(std::int32_t width, PngColour colour) {
    return std::max<std::size_t>(1, kSegmentBytes / FilteredRowBytes(width, colour));
}

void AppendPngImageData(const RgbImage& image, PngColour colour, int level, TaskRunner* workers,
                        std::vector<std::uint8_t>& png) {
    const auto rowsPerSegment = static_cast<std::int32_t>(
        std::min<std::size_t>(PngRowsPerSegment(image.width, colour), static_cast<std::size_t>(image.height)));
    const std::int32_t segmentCount = (image.height + rowsPerSegment - 1) / rowsPerSegment;
    std::vector<CompressedSegment> segments(static_cast<std::size_t>(segmentCount));
    TaskBatch batch(workers);
    for (std::int32_t s = 0; s < segmentCount; ++s) {
        batch.Add([&image, &segments, colour, s, rowsPerSegment, segmentCount, level] {
            const std::int32_t first = s * rowsPerSegment;
            const std::int32_t end = std::min(image.height, first + rowsPerSegment);
            segments[static_cast<std::size_t>(s)] =
                CompressSegment(image, colour, first, end, level, s == segmentCount - 1);
        });
    }
    // Each segment becomes one chunk as soon as it and those before it are done.
    uLong adler = 1;
    std::vector<std::uint8_t> chunk;
    for (std::int32_t s = 0; s < segmentCount; ++s) {
        batch.WaitFor(static_cast<std::size_t>(s));
        CompressedSegment& segment = segments[static_cast<std::size_t>(s)];
        adler = adler32_combine(adler, segment.adler, static_cast<z_off_t>(segment.rawBytes));
        chunk.clear();
        if (s == 0) {
            AppendZlibHeader(level, chunk);
        }
        chunk.insert(chunk.end(), segment.deflated.begin(), segment.deflated.end());
        if (s == segmentCount - 1) {
            AppendBigEndian32(static_cast<std::uint32_t>(adler), chunk);
        }
        AppendIdatChunk(chunk, png);
        segment = CompressedSegment{};
    }
}

}  // namespace filter_host
