#include "stored_bitmap_fade.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "atomic_file.h"
#include "bmp_codec.h"
#include "filter_host/filter_module.h"
#include "image.h"

namespace filter_host {

#if defined(__linux__)
namespace {

// Every header and the masks after it fit in this much of the file's start.
constexpr std::size_t kHeadBytes = 4096;

class Descriptor {
public:
    explicit Descriptor(int openedDescriptor) : descriptor(openedDescriptor) {}
    ~Descriptor() {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    const int descriptor;
};

class Mapping {
public:
    Mapping(void* mappedAddress, std::size_t mappedBytes) : address(mappedAddress), bytes(mappedBytes) {}
    ~Mapping() { munmap(address, bytes); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::uint8_t* Bytes() const { return static_cast<std::uint8_t*>(address); }

private:
    void* const address;
    const std::size_t bytes;
};

// Copies through a buffer where the kernel cannot copy between the two files.
bool CopyThroughBuffer(int from, off_t fromOffset, int to, off_t toOffset, std::uint64_t count) {
    std::vector<std::uint8_t> buffer(1 << 20);
    while (count > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
        const ssize_t got = pread(from, buffer.data(), piece, fromOffset);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0) {
                throw ImageError("the file shrank while it was read");
            }
            return false;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t written = pwrite(to, buffer.data() + put, static_cast<std::size_t>(got - put), toOffset + put);
            if (written < 0 && errno != EINTR) {
                return false;
            }
            put += std::max<ssize_t>(written, 0);
        }
        fromOffset += got;
        toOffset += got;
        count -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// `count` bytes from `fromOffset` of one file to `toOffset` of the other,
// copied inside the kernel: nothing passes through this process's memory.
bool CopyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t count) {
    auto in = static_cast<off_t>(fromOffset);
    auto out = static_cast<off_t>(toOffset);
    while (count > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
        const ssize_t copied = copy_file_range(from, &in, to, &out, piece, 0);
        if (copied > 0) {
            count -= static_cast<std::uint64_t>(copied);
        } else if (copied == 0) {
            throw ImageError("the file shrank while it was read");
        } else if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
            return CopyThroughBuffer(from, in, to, out, count);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Runs the filter in place over the pixels of the file `output` has open,
// whose pixels start at `pixelOffset`. False (errno set) when the file cannot
// be mapped.
bool FadeInPlace(const FilterBase& filter, int output, std::size_t fileBytes, std::size_t pixelOffset,
                 const StoredBmpPixels& stored, const std::string& input) {
    void* address = mmap(nullptr, fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, output, 0);
    if (address == MAP_FAILED) {
        return false;
    }
    const Mapping mapping(address, fileBytes);
#if defined(MADV_POPULATE_WRITE)
    // Every page made writable now, in one call: a page the file system
    // cannot take is then an error here, not a signal inside the filter.
    if (madvise(address, fileBytes, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
        return false;
    }
#endif
    std::uint8_t* pixels = mapping.Bytes() + pixelOffset;
    // The rows' padding is not the filter's to write, and an output's is zero.
    ZeroRowPadding(pixels, stored.width, stored.height);
    if (filter.Apply(stored.width, stored.height, pixels, pixels, 0) != 1) {
        throw ModuleError("the filter did not apply to '" + input + "'");
    }
    return true;
}

}  // namespace

bool FadeStoredBitmap(const FilterBase& filter, const std::string& input, const std::string& output,
                      bool keepResolution) {
    struct stat status {};
    // Opened only when it is a file: a FIFO's bytes are for the ordinary
    // route, which reads them once.
    if (stat(input.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const Descriptor source(open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.descriptor < 0 || fstat(source.descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;  // the ordinary route says what is wrong, or reads what is not a file
    }
    std::vector<std::uint8_t> head(kHeadBytes);
    const ssize_t headBytes = pread(source.descriptor, head.data(), head.size(), 0);
    if (headBytes <= 0) {
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    const std::optional<StoredBmpPixels> stored =
        FindStoredBmpPixels(head.data(), static_cast<std::size_t>(headBytes), fileSize);
    if (!stored) {
        return false;
    }
    const std::vector<std::uint8_t> headers = EncodeBmpHeaders(stored->width, stored->height,
                                                                keepResolution ? stored->resolution : std::nullopt);
    const std::uint64_t pixelBytes = RowStride(stored->width) * static_cast<std::uint64_t>(stored->height);
    WriteFileAtomically(output, [&](std::FILE* file) {
        if (std::fwrite(headers.data(), 1, headers.size(), file) != headers.size() || std::fflush(file) != 0) {
            return false;
        }
        const int target = fileno(file);
        return CopyRange(source.descriptor, stored->offset, target, headers.size(), pixelBytes) &&
               FadeInPlace(filter, target, static_cast<std::size_t>(headers.size() + pixelBytes), headers.size(),
                           *stored, input);
    });
    return true;
}

#else

bool FadeStoredBitmap(const FilterBase&, const std::string&, const std::string&, bool) {
    return false;
}

#endif

}  // namespace filter_host
