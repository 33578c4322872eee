// How much metadata one input may bring into memory. A few kilobytes of
// compressed text can inflate to gigabytes, and a file can hold any number
// of text chunks or markers; no camera or editor comes near these bounds
// (the largest ICC profiles are a few MiB, EXIF with a preview some
// hundreds of KiB), so an item beyond them is dropped with a warning
// instead of failing the picture.
#ifndef IMAGING_METADATA_BUDGET_H
#define IMAGING_METADATA_BUDGET_H

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>

namespace filter_host {

// One decompressed text, ICC profile or EXIF block.
constexpr std::size_t kMetadataBytesPerItem = std::size_t{16} << 20;
// Everything one file carries.
constexpr std::size_t kMetadataBytesPerFile = std::size_t{64} << 20;
// Decompressing, kept or not: what bounds the time a file of many items
// each just too large can cost.
constexpr std::size_t kMetadataInflationPerFile = 4 * kMetadataBytesPerFile;
// What keeping one item costs beside its bytes: its record among the
// picture's metadata, with room for the list to grow. Charged per item, it
// keeps a file of millions of one-byte comments within the same bound.
constexpr std::size_t kMetadataBytesPerRecord = 128;

// Counts what a reader keeps of one file's metadata, and names what it
// drops. A reader asks InflationCap before it decompresses an item, stops
// decompressing there and counts what it decompressed with Inflated, so
// that nothing beyond the budget is ever held; an item stored as it is
// needs only ItemCap.
class MetadataBudget {
public:
    // The most bytes the next item may have.
    std::size_t ItemCap() const { return std::min(kMetadataBytesPerItem, kMetadataBytesPerFile - kept); }

    // The most bytes the next item may decompress to.
    std::size_t InflationCap() const { return std::min(ItemCap(), kMetadataInflationPerFile - inflated); }

    // Counts `bytes` decompressed, whether the item is then kept or not.
    void Inflated(std::size_t bytes) { inflated += std::min(bytes, kMetadataInflationPerFile - inflated); }

    // Counts an item of `bytes`, and its record, as kept when the bytes fit
    // in ItemCap and both fit in what is left of the file's budget; false,
    // and nothing counted, when they do not.
    bool Keep(std::size_t bytes) {
        if (bytes > ItemCap() || kMetadataBytesPerRecord > kMetadataBytesPerFile - kept - bytes) {
            return false;
        }
        kept += bytes + kMetadataBytesPerRecord;
        return true;
    }

    // Notes one item of `kind` dropped: a noun that takes an "s" in the
    // plural ("text chunk", "ICC profile").
    void Drop(const std::string& kind) { ++dropped[kind]; }

    // One sentence naming what was dropped ("2 text chunks and 1 ICC
    // profile dropped: ..."); empty when nothing was.
    std::string DroppedSentence() const {
        if (dropped.empty()) {
            return "";
        }
        std::string items;
        std::size_t listed = 0;
        for (const auto& [kind, count] : dropped) {
            ++listed;
            items += listed == 1 ? "" : listed == dropped.size() ? " and " : ", ";
            items += std::to_string(count) + " " + kind + (count == 1 ? "" : "s");
        }
        return items + " dropped: beyond 16 MiB for one item or 64 MiB of metadata in all";
    }

    std::size_t KeptBytes() const { return kept; }

private:
    std::size_t kept = 0;
    std::size_t inflated = 0;
    std::map<std::string, std::size_t> dropped;
};

}  // namespace filter_host

#endif
