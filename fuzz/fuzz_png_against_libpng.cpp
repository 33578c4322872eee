// Differential fuzz target: our PNG reader (on one thread and on several)
// and libpng read the same bytes,
// and must give the same picture (size, pixels, gray or not, metadata) or
// both refuse it. The one kind of file that may part them is damage libpng
// lets pass and we refuse, each listed below with the reason; anything else
// is a fault in one of the two, and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "libpng_codec.h"
#include "png_codec.h"
#include "worker_pool.h"

namespace {

// Damage libpng reads past and we refuse, by our message.
bool RefusedByUsAlone(const std::string& message) {
    static const char* const kStricter[] = {
        // Image data that goes on after the picture is complete: libpng
        // warns and reads the rows it needs; the file is not what its
        // writer meant.
        "holds more than the picture",
        "more image data after other chunks",
        // A palette after the image data of a picture that needs none:
        // libpng ignores it; the format puts PLTE before IDAT.
        "PLTE chunk after the image data",
    };
    for (const char* stricter : kStricter) {
        if (message.find(stricter) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool SameMetadata(const filter_host::ImageMetadata& a, const filter_host::ImageMetadata& b) {
    if (a.iccProfile != b.iccProfile || a.srgbIntent != b.srgbIntent || a.gamma != b.gamma ||
        a.chromaticities != b.chromaticities || a.exif != b.exif || a.resolution.has_value() != b.resolution.has_value() ||
        a.texts.size() != b.texts.size()) {
        return false;
    }
    if (a.resolution && (a.resolution->x != b.resolution->x || a.resolution->y != b.resolution->y ||
                         a.resolution->perMetre != b.resolution->perMetre)) {
        return false;
    }
    for (std::size_t i = 0; i < a.texts.size(); ++i) {
        if (a.texts[i].keyword != b.texts[i].keyword || a.texts[i].text != b.texts[i].text ||
            a.texts[i].international != b.texts[i].international) {
            return false;
        }
    }
    return true;
}

// True when some chunk up to IEND claims more bytes than the file has left. Both
// readers refuse such a file, but libpng may first allocate what the chunk
// claims, up to gigabytes, so it is not asked.
bool SomeChunkRunsPastTheEnd(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 8; size >= 12 && at <= size - 12;) {
        const std::size_t length = static_cast<std::size_t>(data[at]) << 24 | static_cast<std::size_t>(data[at + 1]) << 16 |
                                   static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
        if (length > size - 12 - at) {
            return true;
        }
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) {
            return false;  // neither reader looks further
        }
        at += 12 + length;
    }
    return false;
}

[[noreturn]] void Differ(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "the readers differ: %s %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    filter_host::ReadLimits limits;
    limits.maxSide = 4096;
    limits.maxPixels = std::uint64_t{1} << 20;
    filter_host::RgbImage ours;
    filter_host::RgbImage theirs;
    std::string ourRefusal;
    bool weRead = false;
    bool theyRead = false;
    try {
        ours = filter_host::ReadPng(data, size, limits);
        weRead = true;
    } catch (const filter_host::ImageError& error) {
        ourRefusal = error.what();
    }
    // Our reader on threads, which must agree with itself on one. The pool
    // lives as long as the fuzzer, as a host's would; nine threads undo the
    // filters of rows of 4096 bytes or more in four bands of columns.
    static filter_host::WorkerPool pool(9);
    try {
        if (filter_host::ReadPng(data, size, limits, &pool).pixels != ours.pixels || !weRead) {
            Differ("on threads, our reader gives another picture");
        }
    } catch (const filter_host::ImageError& error) {
        if (weRead || ourRefusal != error.what()) {
            Differ("on threads, our reader refuses otherwise:", error.what());
        }
    }
    if (SomeChunkRunsPastTheEnd(data, size)) {
        if (weRead) {
            Differ("we read a file with a chunk cut short");
        }
        return 0;
    }
    try {
        theirs = test_support::ReadPngWithLibpng(data, size, limits);
        theyRead = true;
    } catch (const filter_host::ImageError&) {
    }
    if (weRead != theyRead) {
        if (theyRead && RefusedByUsAlone(ourRefusal)) {
            return 0;
        }
        Differ(weRead ? "we read a file libpng refuses" : "libpng reads a file we refuse:", ourRefusal);
    }
    if (!weRead) {
        return 0;
    }
    if (ours.width != theirs.width || ours.height != theirs.height || ours.grayscale != theirs.grayscale) {
        Differ("in the picture's size or colour");
    }
    if (ours.pixels != theirs.pixels) {
        Differ("in the pixels");
    }
    if (!SameMetadata(ours.metadata, theirs.metadata)) {
        Differ("in the metadata");
    }
    return 0;
}
