#include "png_codec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <string>

#include "png_chunks.h"
#include "png_image_data.h"
#include "png_inflate.h"
#include "png_metadata.h"
#include "png_unfilter.h"
#include "zeroed_pages.h"

namespace filter_host {
namespace {

constexpr std::uint32_t kHeaderType = PngChunkType("IHDR");
constexpr std::uint32_t kPaletteType = PngChunkType("PLTE");
constexpr std::uint32_t kDataType = PngChunkType("IDAT");
constexpr std::uint32_t kEndType = PngChunkType("IEND");

enum ColourType : std::uint8_t { kGray = 0, kRgb = 2, kIndexed = 3, kGrayAlpha = 4, kRgbAlpha = 6 };

// Deflate never packs more than this many bytes into one it stores, so an
// image data stream promising more than this times its size is cut short.
constexpr std::uint64_t kMostInflatedPerByte = 1032;

[[noreturn]] void ThrowBadPng(const std::string& reason) {
    throw ImageError("bad PNG: " + reason);
}

std::string TypeName(std::uint32_t type) {
    std::string name(4, ' ');
    for (std::size_t i = 0; i < 4; ++i) {
        name[i] = static_cast<char>(type >> (24 - 8 * i));
    }
    return name;
}

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    std::uint8_t colourType = 0;
    bool interlaced = false;

    std::size_t Channels() const {
        switch (colourType) {
        case kRgb:
            return 3;
        case kGrayAlpha:
            return 2;
        case kRgbAlpha:
            return 4;
        default:
            return 1;
        }
    }
    std::size_t BitsPerPixel() const { return Channels() * depth; }
    // The filters' unit: the bytes of one pixel, at least one.
    std::size_t FilterBytes() const { return std::max<std::size_t>(1, BitsPerPixel() / 8); }
    std::size_t RowBytes(std::uint32_t pixels) const { return (static_cast<std::size_t>(pixels) * BitsPerPixel() + 7) / 8; }
};

bool DepthFitsColourType(std::uint8_t depth, std::uint8_t colourType) {
    switch (colourType) {
    case kGray:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kIndexed:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGrayAlpha:
    case kRgbAlpha:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

// The header chunk's data, each field checked.
PngHeader ParseHeader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (size != 13) {
        ThrowBadPng("the header chunk is " + std::to_string(size) + " bytes long, not 13");
    }
    PngHeader header;
    header.width = BigEndian32(data);
    header.height = BigEndian32(data + 4);
    CheckDimensions(header.width, header.height, limits);
    header.depth = data[8];
    header.colourType = data[9];
    if (!DepthFitsColourType(header.depth, header.colourType)) {
        ThrowBadPng("bit depth " + std::to_string(header.depth) + " with colour type " +
                    std::to_string(header.colourType));
    }
    if (data[10] != 0) {
        ThrowBadPng("unknown compression method " + std::to_string(data[10]));
    }
    if (data[11] != 0) {
        ThrowBadPng("unknown filter method " + std::to_string(data[11]));
    }
    if (data[12] > 1) {
        ThrowBadPng("unknown interlace method " + std::to_string(data[12]));
    }
    header.interlaced = data[12] == 1;
    return header;
}

// The pieces of the picture that the image data holds one after another: the
// whole picture, or Adam7's seven passes.
struct PngPass {
    std::uint32_t x0, y0, dx, dy;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t offset = 0;  // of its first filtered row in the inflated data
};

std::vector<PngPass> PassesOf(const PngHeader& header) {
    std::vector<PngPass> passes;
    if (header.interlaced) {
        static constexpr std::uint32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : kAdam7) {
            passes.push_back({p[0], p[1], p[2], p[3]});
        }
    } else {
        passes.push_back({0, 0, 1, 1});
    }
    std::size_t offset = 0;
    for (PngPass& pass : passes) {
        pass.width = header.width > pass.x0 ? (header.width - pass.x0 + pass.dx - 1) / pass.dx : 0;
        pass.height = header.height > pass.y0 ? (header.height - pass.y0 + pass.dy - 1) / pass.dy : 0;
        if (pass.width == 0 || pass.height == 0) {
            pass.width = pass.height = 0;
        }
        pass.offset = offset;
        offset += static_cast<std::size_t>(pass.height) * (1 + header.RowBytes(pass.width));
    }
    return passes;
}

std::size_t InflatedSize(const PngHeader& header, const std::vector<PngPass>& passes) {
    const PngPass& last = passes.back();
    return last.offset + static_cast<std::size_t>(last.height) * (1 + header.RowBytes(last.width));
}

// The ancillary chunks whose meaning depends on the header.
bool IsKnownAncillaryType(std::uint32_t type) {
    static constexpr std::uint32_t kKnown[] = {
        PngChunkType("bKGD"), PngChunkType("cHRM"), PngChunkType("eXIf"), PngChunkType("gAMA"), PngChunkType("hIST"),
        PngChunkType("iCCP"), PngChunkType("iTXt"), PngChunkType("oFFs"), PngChunkType("pCAL"), PngChunkType("pHYs"),
        PngChunkType("sBIT"), PngChunkType("sCAL"), PngChunkType("sPLT"), PngChunkType("sRGB"), PngChunkType("tEXt"),
        PngChunkType("tIME"), PngChunkType("tRNS"), PngChunkType("zTXt")};
    return std::find(std::begin(kKnown), std::end(kKnown), type) != std::end(kKnown);
}

// Everything the chunk walk gathers.
struct PngLayout {
    PngHeader header;
    std::vector<std::uint8_t> paletteBgr;  // three bytes an entry, 256 entries, black past the file's
    bool havePalette = false;
    std::vector<PngDataPiece> imageData;
    std::size_t imageDataBytes = 0;
    ImageMetadata metadata;
};

// The palette chunk of an image of `header`'s colour type, by the rules a
// reader applies: required and whole for indexed images, ignored in gray
// ones, never empty, and cut to the entries the bit depth can index.
void TakePalette(const std::uint8_t* data, std::size_t size, PngLayout& layout) {
    const PngHeader& header = layout.header;
    if (layout.havePalette) {
        ThrowBadPng("a second PLTE chunk");
    }
    layout.havePalette = true;
    if ((header.colourType & 2) == 0) {
        return;
    }
    if (size > 3 * 256 || size % 3 != 0) {
        if (header.colourType == kIndexed) {
            ThrowBadPng("a PLTE chunk of " + std::to_string(size) + " bytes");
        }
        return;
    }
    if (size == 0) {
        ThrowBadPng("an empty PLTE chunk");
    }
    std::size_t entries = size / 3;
    if (header.colourType == kIndexed) {
        entries = std::min<std::size_t>(entries, std::size_t{1} << header.depth);
    }
    layout.paletteBgr.assign(3 * 256, 0);
    for (std::size_t i = 0; i < entries; ++i) {
        layout.paletteBgr[3 * i] = data[3 * i + 2];
        layout.paletteBgr[3 * i + 1] = data[3 * i + 1];
        layout.paletteBgr[3 * i + 2] = data[3 * i];
    }
}

// Walks every chunk from the header to IEND, checking each CRC and where
// each stands. Ancillary chunks whose CRC fails are skipped, as a reader
// skips any ancillary chunk it cannot use.
PngLayout WalkChunks(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    PngLayout layout;
    std::size_t at = sizeof kPngSignature;
    enum class Stage { Start, Header, Palette, Data, AfterData } stage = Stage::Start;
    std::optional<PngMetadataReader> metadata;
    for (;;) {
        if (size - at < 12) {
            ThrowBadPng("the file ends before the picture does");
        }
        const std::uint32_t length = BigEndian32(data + at);
        const std::uint32_t type = BigEndian32(data + at + 4);
        if (length > kPngMaxChunkLength) {
            ThrowBadPng("a chunk claims " + std::to_string(length) + " bytes");
        }
        if (!IsPngChunkTypeValid(type)) {
            ThrowBadPng("a chunk's type is not four letters");
        }
        if (size - at - 12 < length) {
            ThrowBadPng("the file ends inside its " + TypeName(type) + " chunk");
        }
        const std::uint8_t* chunk = data + at + 8;
        const bool crcMatches = PngChunkCrc(type, chunk, length) == BigEndian32(chunk + length);
        at += 12 + std::size_t{length};
        if (stage == Stage::Start) {
            if (type != kHeaderType) {
                // An ancillary chunk no reader knows says nothing that needs
                // the header, so it may stand before it, as libpng lets it.
                if (!IsPngChunkCritical(type) && !IsKnownAncillaryType(type)) {
                    continue;
                }
                ThrowBadPng("the first chunk is " + TypeName(type) + ", not IHDR");
            }
            // A size beyond the limits is refused in those words, whatever
            // else is wrong with the header.
            if (length >= 8) {
                CheckDimensions(BigEndian32(chunk), BigEndian32(chunk + 4), limits);
            }
            if (!crcMatches) {
                ThrowBadPng("the CRC of the IHDR chunk does not match its data");
            }
            layout.header = ParseHeader(chunk, length, limits);
            metadata.emplace((layout.header.colourType & 2) != 0);
            stage = Stage::Header;
            continue;
        }
        if (!crcMatches) {
            if (IsPngChunkCritical(type)) {
                ThrowBadPng("the CRC of the " + TypeName(type) + " chunk does not match its data");
            }
            continue;
        }
        if (stage == Stage::Data && type != kDataType) {
            stage = Stage::AfterData;
        }
        switch (type) {
        case kHeaderType:
            ThrowBadPng("a second IHDR chunk");
        case kPaletteType:
            if (stage != Stage::Header) {
                ThrowBadPng("a PLTE chunk after the image data");
            }
            TakePalette(chunk, length, layout);
            stage = Stage::Palette;
            continue;
        case kDataType:
            if (stage == Stage::AfterData) {
                ThrowBadPng("more image data after other chunks");
            }
            if (layout.header.colourType == kIndexed && !layout.havePalette) {
                ThrowBadPng("the image data comes before any PLTE chunk");
            }
            layout.imageData.push_back({chunk, length});
            layout.imageDataBytes += length;
            stage = Stage::Data;
            continue;
        case kEndType:
            if (layout.imageData.empty()) {
                ThrowBadPng("no image data before IEND");
            }
            layout.metadata = metadata->Finish();
            return layout;
        default:
            break;
        }
        if (IsPngChunkCritical(type)) {
            ThrowBadPng("unknown critical chunk " + TypeName(type));
        }
        const PngChunkPlace place = stage == Stage::Header    ? PngChunkPlace::BeforePalette
                                    : stage == Stage::Palette ? PngChunkPlace::BeforeImageData
                                                              : PngChunkPlace::AfterImageData;
        metadata->Take(type, chunk, length, place);
    }
}

// 16-bit samples to 8 as libpng rounds them: (v * 255 + 32895) >> 16.
inline std::uint8_t Scaled16(const std::uint8_t* sample) {
    const int high = sample[0];
    return static_cast<std::uint8_t>(high + (((sample[1] - high + 128) * 65535) >> 24));
}

inline void PutGray(std::uint8_t value, std::uint8_t* bgr) {
    bgr[0] = bgr[1] = bgr[2] = value;
}

// One row of a pass, `pixels` wide, to blue-green-red pixels `step` bytes apart.
void ConvertRow(const PngLayout& layout, const std::uint8_t* row, std::uint32_t pixels, std::uint8_t* bgr,
                std::size_t step) {
    const PngHeader& header = layout.header;
    const unsigned depth = header.depth;
    if (depth < 8) {
        const unsigned mask = (1u << depth) - 1;
        const unsigned perByte = 8 / depth;
        // The gray levels of a low depth spread over 0-255: 255, 85 or 17 a step.
        const unsigned grayScale = 255 / mask;
        for (std::uint32_t x = 0; x < pixels; ++x, bgr += step) {
            const unsigned shift = 8 - depth * (x % perByte + 1);
            const unsigned value = (static_cast<unsigned>(row[x / perByte]) >> shift) & mask;
            if (header.colourType == kIndexed) {
                std::memcpy(bgr, &layout.paletteBgr[3 * value], 3);
            } else {
                PutGray(static_cast<std::uint8_t>(value * grayScale), bgr);
            }
        }
        return;
    }
    const std::size_t sampleBytes = depth / 8;
    const std::size_t pixelBytes = header.Channels() * sampleBytes;
    for (std::uint32_t x = 0; x < pixels; ++x, row += pixelBytes, bgr += step) {
        switch (header.colourType) {
        case kIndexed:
            std::memcpy(bgr, &layout.paletteBgr[3 * std::size_t{row[0]}], 3);
            break;
        case kGray:
        case kGrayAlpha:
            PutGray(sampleBytes == 1 ? row[0] : Scaled16(row), bgr);
            break;
        default:
            if (sampleBytes == 1) {
                bgr[0] = row[2];
                bgr[1] = row[1];
                bgr[2] = row[0];
            } else {
                bgr[0] = Scaled16(row + 4);
                bgr[1] = Scaled16(row + 2);
                bgr[2] = Scaled16(row);
            }
            break;
        }
    }
}

// A run of filtered rows of one pass, the unit the reader inflates, undoes
// and converts: blocks follow each other in the image data's order.
struct RowBlock {
    std::size_t pass;
    std::uint32_t firstRow;
    std::uint32_t endRow;
    std::size_t begin;  // its offset in the whole inflated data
    std::size_t end;    // just past its last row
};

std::vector<RowBlock> BlocksOf(const PngHeader& header, const std::vector<PngPass>& passes) {
    // Small enough to stay in the cache from inflating to converting, and
    // about a hundred a picture where that allows: each block the inflater
    // hands on costs it a wake-up of another thread, while the fewer blocks
    // a picture has, the longer the threads behind the inflater take to
    // finish after it.
    constexpr std::size_t kSmallestBlockBytes = 128 * 1024;
    constexpr std::size_t kLargestBlockBytes = 512 * 1024;
    constexpr std::size_t kBlocksAPicture = 100;
    const std::size_t blockBytes =
        std::clamp(InflatedSize(header, passes) / kBlocksAPicture, kSmallestBlockBytes, kLargestBlockBytes);
    std::vector<RowBlock> blocks;
    for (std::size_t p = 0; p < passes.size(); ++p) {
        const PngPass& pass = passes[p];
        const std::size_t filteredRowBytes = 1 + header.RowBytes(pass.width);
        const auto rowsPerBlock =
            static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(blockBytes / filteredRowBytes, pass.height)));
        for (std::uint32_t first = 0; first < pass.height; first += rowsPerBlock) {
            const std::uint32_t end = std::min(pass.height, first + rowsPerBlock);
            blocks.push_back({p, first, end, pass.offset + first * filteredRowBytes, pass.offset + end * filteredRowBytes});
        }
    }
    return blocks;
}

// The decoding of one file's rows: inflate, undo the filters, convert.
// Undoes and converts a block's rows, wherever they were inflated to; the
// row before a block's first (its bytes undone) stands just before it.
class RowDecoder {
public:
    RowDecoder(const PngLayout& fileLayout, const std::vector<PngPass>& filePasses, RgbImage& picture)
        : layout(fileLayout), passes(filePasses), image(picture) {}

    void Unfilter(const RowBlock& block, std::uint8_t* rows) const {
        const PngPass& pass = passes[block.pass];
        UnfilterPngRows(rows, block.endRow - block.firstRow, layout.header.RowBytes(pass.width),
                        layout.header.FilterBytes(), block.firstRow > 0);
    }

    // Band `band` of `bands` of the block's columns, cut between pixels.
    void UnfilterBand(const RowBlock& block, std::uint8_t* rows, std::size_t band, std::size_t bands) const {
        const std::size_t rowBytes = layout.header.RowBytes(passes[block.pass].width);
        const std::size_t pixelBytes = layout.header.FilterBytes();
        const std::size_t pixels = (rowBytes + pixelBytes - 1) / pixelBytes;
        const std::size_t from = band * pixels / bands * pixelBytes;
        const std::size_t to = band + 1 == bands ? rowBytes : (band + 1) * pixels / bands * pixelBytes;
        UnfilterPngRowSpans(rows, block.endRow - block.firstRow, rowBytes, pixelBytes, block.firstRow > 0, from, to);
    }

    void Convert(const RowBlock& block, const std::uint8_t* rows) const {
        const PngPass& pass = passes[block.pass];
        const std::size_t filteredRowBytes = 1 + layout.header.RowBytes(pass.width);
        for (std::uint32_t r = block.firstRow; r < block.endRow; ++r, rows += filteredRowBytes) {
            std::uint8_t* out = image.TopDownRow(static_cast<std::int32_t>(pass.y0 + r * pass.dy)) + 3 * pass.x0;
            ConvertRow(layout, rows + 1, pass.width, out, 3 * std::size_t{pass.dx});
        }
    }

    std::size_t FilteredRowBytes(const RowBlock& block) const {
        return 1 + layout.header.RowBytes(passes[block.pass].width);
    }

private:
    const PngLayout& layout;
    const std::vector<PngPass>& passes;
    RgbImage& image;
};

// Every block in turn on this thread, each still in the cache: two blocks'
// room is all the inflated data takes, each with room before it for the
// last row of the block before.
void DecodeInOneThread(const RowDecoder& decoder, const std::vector<RowBlock>& blocks, PngImageDataStream& stream) {
    std::size_t widestRow = 0;
    std::size_t largestBlock = 0;
    for (const RowBlock& block : blocks) {
        widestRow = std::max(widestRow, decoder.FilteredRowBytes(block));
        largestBlock = std::max(largestBlock, block.end - block.begin);
    }
    const std::size_t slotBytes = widestRow + largestBlock;
    std::vector<std::uint8_t> slots(2 * slotBytes);
    const std::uint8_t* previousEnd = nullptr;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const RowBlock& block = blocks[b];
        std::uint8_t* rows = slots.data() + (b % 2) * slotBytes + widestRow;
        stream.Read(rows, block.end - block.begin);
        const std::size_t rowBytes = decoder.FilteredRowBytes(block);
        if (block.firstRow > 0) {
            std::memcpy(rows - rowBytes, previousEnd - rowBytes, rowBytes);
        }
        decoder.Unfilter(block, rows);
        decoder.Convert(block, rows);
        previousEnd = rows + (block.end - block.begin);
    }
    stream.Finish();
}

// This thread inflates; tasks follow it, undoing the filters block by block
// as each is inflated, each task a band of columns a block behind the band
// to its left (a byte needs its left, upper and upper-left neighbours); the
// blocks they have done are converted by further tasks. Inflating is the
// longest of these, so the picture is ready soon after the last byte
// inflates.
class DecodingPipeline {
public:
    DecodingPipeline(const RowDecoder& rowDecoder, const std::vector<RowBlock>& rowBlocks,
                     const ZeroedPages& inflatedRows, std::size_t bandCount, TaskRunner* workers)
        : decoder(rowDecoder),
          blocks(rowBlocks),
          rows(inflatedRows),
          inflated(inflatedRows.Data()),
          bands(bandCount),
          bandBlocks(bandCount, 0),
          bandEnded(bandCount, false),
          progressFor(bandCount),
          blockAdlers(rowBlocks.size(), 1),
          batch(workers) {}

    // On the way out with an error, the follower must not wait for blocks
    // that will never come.
    ~DecodingPipeline() { Abandon(); }

    DecodingPipeline(const DecodingPipeline&) = delete;
    DecodingPipeline& operator=(const DecodingPipeline&) = delete;

    // `makeImage` allocates the picture, meanwhile; no block is converted
    // before it has.
    void Run(PngImageDataStream& stream, const std::function<void()>& makeImage) {
        // A copy: on an error the task may run after the caller's goes.
        const std::size_t imageMade = batch.Add([this, makeImage] {
            makeImage();
            haveImage.store(true, std::memory_order_release);
        });
        // In order, so that a band's task is claimed after the band to its
        // left. The first band checks the filter types.
        std::vector<std::size_t> followers;
        for (std::size_t band = 0; band < bands; ++band) {
            followers.push_back(batch.Add([this, band] { FollowInBand(band); }));
        }
        const std::size_t follower = followers.front();
        QueuePrefaultsAhead(0);
        try {
            InflateEveryBlock(stream);
        } catch (...) {
            // The first fault in the file's order is the one reported, as on
            // one thread: one the follower met in the blocks inflated so far
            // comes before this one.
            Abandon();
            batch.WaitFor(follower);
            throw;
        }
        batch.WaitFor(imageMade);
        for (const std::size_t band : followers) {
            batch.WaitFor(band);
        }
        // What comes after the last block, checked once the blocks' faults
        // would have shown, as on one thread.
        stream.Finish(AdlerOfEveryBlock());
        ConvertUnfilteredBlocks(true);
        batch.WaitForAll();
    }

private:
    // Pieces in the inflater's order, each a few milliseconds of its work,
    // a few ahead of where it has reached and no further: a file whose data
    // ends long before the rows its header states costs only the pages its
    // data reaches, as on one thread.
    void QueuePrefaultsAhead(std::size_t reached) {
        constexpr std::size_t kPieceBytes = std::size_t{8} << 20;
        constexpr std::size_t kAhead = 3 * kPieceBytes;
        while (prefaulted < rows.Size() && prefaulted < reached + kAhead) {
            const std::size_t from = prefaulted;
            batch.Add([this, from] { rows.Prefault(from, from + kPieceBytes); });
            prefaulted += kPieceBytes;
        }
    }

    void InflateEveryBlock(PngImageDataStream& stream) {
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            stream.Read(inflated + blocks[b].begin, blocks[b].end - blocks[b].begin);
            QueuePrefaultsAhead(blocks[b].end);
            {
                std::lock_guard<std::mutex> lock(mutex);
                inflatedBlocks = b + 1;
            }
            // The first band undoes a block faster than it inflates, so it
            // waits for each; woken every other block, it costs the
            // inflater half the system calls and falls a block further behind.
            if (b % 2 == 1 || b + 1 == blocks.size()) {
                progressFor.front().notify_one();
            }
            ConvertUnfilteredBlocks();
        }
    }

    std::uint32_t AdlerOfEveryBlock() const {
        std::uint32_t adler = 1;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            adler = PngAdler32Combined(adler, blockAdlers[b], blocks[b].end - blocks[b].begin);
        }
        return adler;
    }

    void Abandon() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            abandoned = true;
        }
        for (std::condition_variable& progress : progressFor) {
            progress.notify_one();
        }
    }

    // Each block once inflated and undone in the band to the left.
    // Abandoned, it still undoes every block inflated, since a fault there
    // comes first; the band to the right stops where this one does.
    void FollowInBand(std::size_t band) {
        struct EndOfBand {
            DecodingPipeline& pipeline;
            std::size_t band;
            ~EndOfBand() {
                {
                    std::lock_guard<std::mutex> lock(pipeline.mutex);
                    pipeline.bandEnded[band] = true;
                }
                pipeline.NotifyRightOf(band);
            }
        } endOfBand{*this, band};
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (!WaitForBlock(band, b)) {
                return;
            }
            // The first band has each block first, as inflated: its checksum
            // is worked out here, off the inflater's thread.
            if (band == 0) {
                blockAdlers[b] = PngAdler32(1, inflated + blocks[b].begin, blocks[b].end - blocks[b].begin);
            }
            decoder.UnfilterBand(blocks[b], inflated + blocks[b].begin, band, bands);
            {
                std::lock_guard<std::mutex> lock(mutex);
                bandBlocks[band] = b + 1;
            }
            NotifyRightOf(band);
            if (band + 1 == bands) {
                unfilteredBlocks.store(b + 1, std::memory_order_release);
            }
        }
    }

    void NotifyRightOf(std::size_t band) {
        if (band + 1 < bands) {
            progressFor[band + 1].notify_one();
        }
    }

    // False when block `b` will never be ready for `band`.
    bool WaitForBlock(std::size_t band, std::size_t b) {
        std::unique_lock<std::mutex> lock(mutex);
        bool ready = false;
        progressFor[band].wait(lock, [this, band, b, &ready] {
            const bool inflatedIt = inflatedBlocks > b;
            const bool leftDone = band == 0 || bandBlocks[band - 1] > b;
            ready = inflatedIt && leftDone;
            return ready || (!inflatedIt && abandoned) || (!leftDone && bandEnded[band - 1]);
        });
        return ready;
    }

    // A task for a few blocks at a time while inflating: each task queued
    // wakes a thread, which costs the inflater a system call. The last
    // blocks, which the picture waits for, go a task each.
    void ConvertUnfilteredBlocks(bool upToTheLast = false) {
        const std::size_t blocksATask = upToTheLast ? 1 : 4;
        if (!haveImage.load(std::memory_order_acquire)) {
            return;
        }
        const std::size_t ready = unfilteredBlocks.load(std::memory_order_acquire);
        while (convertedBlocks < ready && (upToTheLast || ready - convertedBlocks >= blocksATask)) {
            const std::size_t first = convertedBlocks;
            convertedBlocks = std::min(ready, first + blocksATask);
            batch.Add([this, first, end = convertedBlocks] {
                for (std::size_t b = first; b < end; ++b) {
                    decoder.Convert(blocks[b], inflated + blocks[b].begin);
                }
            });
        }
    }

    const RowDecoder& decoder;
    const std::vector<RowBlock>& blocks;
    const ZeroedPages& rows;
    std::uint8_t* inflated;
    const std::size_t bands;
    std::mutex mutex;
    std::size_t inflatedBlocks = 0;
    bool abandoned = false;
    std::vector<std::size_t> bandBlocks;  // blocks each band has undone
    std::vector<bool> bandEnded;
    // Each band waits on its own: for the inflater, or for the band to its left.
    std::vector<std::condition_variable> progressFor;
    std::vector<std::uint32_t> blockAdlers;  // the first band's alone until it ends
    std::atomic<std::size_t> unfilteredBlocks{0};
    std::atomic<bool> haveImage{false};
    std::size_t convertedBlocks = 0;
    std::size_t prefaulted = 0;  // the inflater's alone
    // Last, so that its tasks are waited for before the rest goes.
    TaskBatch batch;
};

// Bands enough that undoing the filters keeps up with inflating, which is
// about as fast as one band: a few, leaving threads to convert, and none
// narrower than a few cache lines.
std::size_t BandsOf(const PngHeader& header, const TaskRunner& workers) {
    constexpr std::size_t kMostBands = 4;
    constexpr std::size_t kNarrowestBand = 1024;
    const std::size_t byThreads = (std::size_t{workers.ThreadCount()} - 1) / 2;
    const std::size_t byWidth = header.RowBytes(header.width) / kNarrowestBand;
    return std::max<std::size_t>(1, std::min({kMostBands, byThreads, byWidth}));
}

void AppendHeaderChunk(const RgbImage& image, PngColour colour, std::vector<std::uint8_t>& png) {
    std::vector<std::uint8_t> data;
    AppendBigEndian32(static_cast<std::uint32_t>(image.width), data);
    AppendBigEndian32(static_cast<std::uint32_t>(image.height), data);
    data.push_back(8);
    data.push_back(colour == PngColour::Gray ? kGray : kRgb);
    data.push_back(0);  // deflate
    data.push_back(0);  // the five row filters
    data.push_back(0);  // not interlaced
    AppendPngChunk(kHeaderType, data, png);
}

}  // namespace

bool LooksLikePng(const std::uint8_t* data, std::size_t size) {
    return size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0;
}

std::optional<std::uint64_t> PngInflatedBytes(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeaderEnd = sizeof kPngSignature + 8 + 13;
    if (!LooksLikePng(data, size) || size < kHeaderEnd || BigEndian32(data + 12) != kHeaderType) {
        return std::nullopt;
    }
    const std::uint8_t* fields = data + sizeof kPngSignature + 8;
    PngHeader header;
    header.width = BigEndian32(fields);
    header.height = BigEndian32(fields + 4);
    header.depth = fields[8];
    header.colourType = fields[9];
    header.interlaced = fields[12] == 1;
    if (!DepthFitsColourType(header.depth, header.colourType) || fields[12] > 1) {
        return std::nullopt;
    }
    // Where size_t is narrower than the rows, as a 32-bit build's is, no
    // reader could hold them: twice the rows of the whole picture, more than
    // Adam7's passes add up to, is bound enough.
    const std::uint64_t rowBytes = (std::uint64_t{header.width} * header.BitsPerPixel() + 7) / 8;
    const std::uint64_t wholeRows = std::uint64_t{header.height} * (1 + rowBytes);
    if (2 * wholeRows > std::numeric_limits<std::size_t>::max() / 2) {
        return 2 * wholeRows;
    }
    return InflatedSize(header, PassesOf(header));
}

RgbImage ReadPng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, TaskRunner* workers) {
    if (!LooksLikePng(data, size)) {
        throw ImageError("not a PNG file");
    }
    PngLayout layout = WalkChunks(data, size, limits);
    const std::vector<PngPass> passes = PassesOf(layout.header);
    const std::size_t inflatedSize = InflatedSize(layout.header, passes);
    // Refused before anything is allocated for it.
    if (inflatedSize / kMostInflatedPerByte > layout.imageDataBytes) {
        ThrowBadPng("the image data is too short for a picture of this size");
    }
    RgbImage image;
    const auto makeImage = [&image, &layout] {
        image = RgbImage(static_cast<std::int32_t>(layout.header.width), static_cast<std::int32_t>(layout.header.height));
    };
    const RowDecoder decoder(layout, passes, image);
    const std::vector<RowBlock> blocks = BlocksOf(layout.header, passes);
    const bool onThreads = workers != nullptr && workers->ThreadCount() >= 2;
    PngImageDataStream stream(layout.imageData, inflatedSize, AvailablePngInflaters().front(),
                              onThreads ? PngChecksum::ByCaller : PngChecksum::ByStream);
    if (!onThreads) {
        makeImage();
        DecodeInOneThread(decoder, blocks, stream);
    } else {
        // The tasks behind the inflater keep whole blocks each, so the
        // inflated rows are kept whole.
        // In huge pages: the inflater writes them through at once, and on
        // ordinary pages faults would cost a fifth of its time, and handing
        // them back a tenth. A file whose data ends early stops the pages
        // faulted in ahead of the inflater, and so what it costs.
        const ZeroedPages inflated(inflatedSize, ZeroedPages::HugePages{});
        DecodingPipeline(decoder, blocks, inflated, BandsOf(layout.header, *workers), workers).Run(stream, makeImage);
    }
    image.grayscale = (layout.header.colourType & 2) == 0;
    image.metadata = std::move(layout.metadata);
    return image;
}

std::vector<std::uint8_t> EncodePng(const RgbImage& image, const PngWriteOptions& options) {
    std::vector<std::uint8_t> output;
    output.reserve(image.pixels.size() / 2 + 1024);
    const PngColour colour = image.grayscale && AllPixelsGray(image) ? PngColour::Gray : PngColour::Rgb;
    output.insert(output.end(), std::begin(kPngSignature), std::end(kPngSignature));
    AppendHeaderChunk(image, colour, output);
    AppendPngMetadataChunks(image.metadata, colour == PngColour::Gray, output);
    AppendPngImageData(image, colour, options.compressionLevel, options.workers, output);
    AppendPngChunk(kEndType, nullptr, 0, output);
    return output;
}

}  // namespace filter_host
