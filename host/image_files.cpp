#include "image_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "atomic_file.h"
#include "file_error.h"
#include "input_bounds.h"
#include "native_files.h"
#include "task_batch.h"

namespace filter_host {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string SystemReason() {
    return std::generic_category().message(errno);
}

class OpenFile {
public:
    explicit OpenFile(std::FILE* openedFile) : file(openedFile) {}
    ~OpenFile() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::FILE* file;
};

// Reads from `stream` until `bytes` holds `target` bytes or the stream
// ends, which sets `ended`. A target beyond what memory can be addressed
// (in a 32-bit build) is out of memory.
void ReadUpTo(std::FILE* stream, std::uint64_t target, PixelBytes& bytes, bool& ended, const std::string& name) {
    if (target > bytes.max_size()) {
        throw std::bad_alloc();
    }
    const std::size_t had = bytes.size();
    if (target <= had) {
        return;
    }
    bytes.resize(static_cast<std::size_t>(target));
    const std::size_t count = std::fread(bytes.data() + had, 1, bytes.size() - had, stream);
    bytes.resize(had + count);
    if (std::ferror(stream) != 0) {
        throw ImageError("cannot read " + name + ": " + SystemReason());
    }
    ended = ended || had + count < target;
}

// Whether `stream` holds another byte, which it keeps for the next read.
bool HasMore(std::FILE* stream, const std::string& name) {
    const int next = std::fgetc(stream);
    if (next != EOF) {
        std::ungetc(next, stream);
        return true;
    }
    if (std::ferror(stream) != 0) {
        throw ImageError("cannot read " + name + ": " + SystemReason());
    }
    return false;
}

[[noreturn]] void ThrowTooLong(const std::string& name, std::uint64_t largest) {
    throw ImageError(name + ": longer than any file of its picture's size can be (" + std::to_string(largest) +
                     " bytes at most)");
}

// ReadUpTo for a file whose size is known, its pieces read at once on
// `workers`: memory fresh from the system costs more to take than to fill,
// and each thread takes its own piece's. False, having read nothing, where
// the file is too small for pieces or there are no threads to read them.
bool ReadUpToInPieces(std::FILE* stream, std::uint64_t target, PixelBytes& bytes, bool& ended, const std::string& name,
                      TaskRunner* workers) {
    constexpr std::size_t kSmallestPiece = std::size_t{2} << 20;
    const std::size_t had = bytes.size();
    if (workers == nullptr || workers->ThreadCount() < 2 || target > bytes.max_size() ||
        target - had < 2 * kSmallestPiece) {
        return false;
    }
    const std::size_t wanted = static_cast<std::size_t>(target) - had;
    const std::size_t pieceCount = std::min<std::size_t>(workers->ThreadCount(), wanted / kSmallestPiece);
    bytes.resize(static_cast<std::size_t>(target));
    std::vector<std::size_t> got(pieceCount, 0);
    std::vector<int> failure(pieceCount, 0);
    TaskBatch batch(workers);
    for (std::size_t p = 0; p < pieceCount; ++p) {
        batch.Add([&, p] {
            const std::size_t from = had + p * wanted / pieceCount;
            const std::size_t to = had + (p + 1) * wanted / pieceCount;
            if (!ReadFileAt(stream, from, bytes.data() + from, to - from, got[p])) {
                failure[p] = errno;
            }
        });
    }
    batch.WaitForAll();
    // The file holds what the pieces read up to the first that fell short.
    std::size_t size = had;
    for (std::size_t p = 0; p < pieceCount; ++p) {
        if (failure[p] != 0) {
            errno = failure[p];
            throw ImageError("cannot read " + name + ": " + SystemReason());
        }
        size += got[p];
        if (had + (p + 1) * wanted / pieceCount != size) {
            break;
        }
    }
    bytes.resize(size);
    ended = size < target;
    if (fseeko(stream, static_cast<off_t>(size), SEEK_SET) != 0) {
        throw ImageError("cannot read " + name + ": " + SystemReason());
    }
    return true;
}

// The header of what `stream` holds, read far enough to be whole.
InputHeader ReadHeaderOf(std::FILE* stream, PixelBytes& bytes, bool& ended, const std::string& name) {
    constexpr std::size_t kReadStep = std::size_t{1} << 16;
    ReadUpTo(stream, kInputHeadBytes, bytes, ended, name);
    while (true) {
        InputHeader header{};
        try {
            header = ReadInputHeader(bytes.data(), bytes.size(), ended);
        } catch (const ImageError& error) {
            throw ImageError(name + ": " + error.what());
        }
        if (bytes.size() > header.largestFile) {
            ThrowTooLong(name, header.largestFile);
        }
        if (header.complete) {
            return header;
        }
        // Doubling, so that walking the header again each time costs no
        // more than a second walk.
        const std::uint64_t target =
            std::min<std::uint64_t>(header.largestFile + 1, bytes.size() + std::max(kReadStep, bytes.size()));
        ReadUpTo(stream, target, bytes, ended, name);
    }
}

// Everything in `stream`, which holds `expectedSize` bytes where that is
// known. The format and the picture's size are read first, so that an
// input that is no picture, or states one beyond the limits, fails before
// the rest is read, and no input is read past what its picture can need:
// an endless stream fails at that bound, a file larger than it at once.
PixelBytes ReadToEnd(std::FILE* stream, std::optional<std::uint64_t> expectedSize, const std::string& name,
                     TaskRunner* workers) {
    PixelBytes bytes;
    bool ended = false;
    const std::uint64_t largest = ReadHeaderOf(stream, bytes, ended, name).largestFile;
    if (expectedSize && *expectedSize > largest) {
        ThrowTooLong(name, largest);
    }
    if (expectedSize && !ended && *expectedSize > bytes.size()) {
        // One read of the whole, then on in steps for anything appended.
        if (!ReadUpToInPieces(stream, *expectedSize, bytes, ended, name, workers)) {
            ReadUpTo(stream, *expectedSize, bytes, ended, name);
        }
    }
    if (expectedSize && !ended && bytes.size() == *expectedSize) {
        // Whether anything was appended is one byte's question: asked with
        // a buffer of twice the file's size, it would cost a copy of the
        // whole file every time.
        ended = !HasMore(stream, name);
    }
    constexpr std::size_t kReadStep = std::size_t{1} << 16;
    while (!ended && bytes.size() <= largest) {
        const std::uint64_t target =
            std::min<std::uint64_t>(largest + 1, bytes.size() + std::max(kReadStep, bytes.size()));
        ReadUpTo(stream, target, bytes, ended, name);
    }
    if (bytes.size() > largest) {
        ThrowTooLong(name, largest);
    }
    return bytes;
}

PixelBytes ReadWholeFile(const std::string& path, TaskRunner* workers) {
    OpenFile input(std::fopen(path.c_str(), "rb"));
    if (input.file == nullptr) {
        throw ImageError("cannot open " + Quoted(path) + ": " + SystemReason());
    }
    std::error_code sizeUnknown;
    const bool regular = fs::is_regular_file(path, sizeUnknown);
    const std::uintmax_t expectedSize = regular ? fs::file_size(path, sizeUnknown) : 0;
    return ReadToEnd(input.file, regular && !sizeUnknown ? std::optional<std::uint64_t>(expectedSize) : std::nullopt,
                     Quoted(path), workers);
}

// The decoded picture of a whole file's `bytes`; errors name the file.
RgbImage DecodeNamed(PixelBytes&& bytes, const std::string& name, TaskRunner* workers) {
    try {
        const ImageFormatRow* row = DetectFormatRow(bytes.data(), bytes.size());
        if (row != nullptr && row->readTakingBytes != nullptr) {
            return row->readTakingBytes(std::move(bytes));
        }
        return DecodeImage(bytes.data(), bytes.size(), {}, workers);
    } catch (const ImageError& error) {
        throw ImageError(name + ": " + error.what());
    }
}

// The encoded file: its headers alone where the pixels follow as they are
// in memory.
std::vector<std::uint8_t> EncodeNamed(const RgbImage& image, const ImageFormatRow& row, const EncodeOptions& options,
                                      TaskRunner* workers, const std::string& name) {
    try {
        return row.writeHeaders != nullptr ? row.writeHeaders(image) : row.write(image, options, workers);
    } catch (const ImageError& error) {
        throw ImageError(name + ": " + error.what());
    }
}

}  // namespace

std::string UnsupportedExtension(const std::string& output) {
    return "cannot write '" + output + "': unsupported output extension (use " + FormatExtensions() + ", or --format)";
}

RgbImage ReadImageFile(const std::string& path, TaskRunner* workers) {
    return DecodeNamed(ReadWholeFile(path, workers), Quoted(path), workers);
}

PixelBytes ReadFileBytes(const std::string& path, TaskRunner* workers) {
    return ReadWholeFile(path, workers);
}

PixelBytes ReadStreamBytes(std::FILE* stream, const std::string& name) {
    return ReadToEnd(stream, std::nullopt, name, nullptr);
}

RgbImage DecodeFileBytes(PixelBytes&& bytes, const std::string& name, TaskRunner* workers) {
    return DecodeNamed(std::move(bytes), name, workers);
}

void WriteWholeFile(const std::string& path, const std::function<bool(std::FILE* file)>& fill) {
    try {
        WriteFileAtomically(path, fill);
    } catch (const FileError& error) {
        throw ImageError(error.what());
    }
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    WriteWholeFile(path, [&bytes](std::FILE* file) {
        return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    });
}

void WriteStreamBytes(std::FILE* stream, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() || std::fflush(stream) != 0) {
        throw ImageError("cannot write " + name + ": " + SystemReason());
    }
}

// Writes a new file's bytes, from its start, in pieces. With threads to
// spare, each piece's writeback is started on one of them as soon as the
// system has the piece. The file's writeback is started anyway before it is
// renamed over the file it replaces (see TakeOverAttributes), since some
// file systems start it at that rename so that a crash cannot leave the name
// empty; for a large file, waiting for the device then takes a while, which
// this thread would otherwise spend just before the rename.
class PiecewiseWriter {
public:
    PiecewiseWriter(std::FILE* newFile, TaskRunner* workers)
        : file(newFile),
          descriptor(DescriptorOf(newFile)),
          writebacks(workers),
          inBackground(workers != nullptr && workers->ThreadCount() > 1) {}

    bool Write(const std::uint8_t* bytes, std::size_t count) {
        if (!inBackground) {
            return std::fwrite(bytes, 1, count, file) == count;
        }
        while (count > 0) {
            const std::size_t piece = std::min(count, kPieceBytes);
            if (std::fwrite(bytes, 1, piece, file) != piece || std::fflush(file) != 0) {
                return false;
            }
            written += piece;
            bytes += piece;
            count -= piece;
            if (written - writtenBack >= kPieceBytes) {
                writebacks.Add([this, from = writtenBack, to = written] { StartWritingBack(descriptor, from, to - from); });
                writtenBack = written;
            }
        }
        return true;
    }

private:
    static constexpr std::size_t kPieceBytes = std::size_t{8} << 20;

    std::FILE* const file;
    const int descriptor;
    // Waited for before the file may be closed.
    TaskBatch writebacks;
    const bool inBackground;
    std::uint64_t written = 0;
    std::uint64_t writtenBack = 0;
};

void WriteImageFile(const std::string& path, const RgbImage& image, ImageFormat format, const EncodeOptions& options,
                    TaskRunner* workers, const std::function<void()>& pixelsDone) {
    const ImageFormatRow& row = RowOf(format);
    const std::vector<std::uint8_t> bytes = EncodeNamed(image, row, options, workers, Quoted(path));
    const bool pixelsFollow = row.writeHeaders != nullptr;
    if (!pixelsFollow && pixelsDone) {
        pixelsDone();
    }
    WriteWholeFile(path, [&](std::FILE* file) {
        PiecewiseWriter writer(file, workers);
        if (!writer.Write(bytes.data(), bytes.size())) {
            return false;
        }
        if (!pixelsFollow) {
            return true;
        }
        if (!writer.Write(image.pixels.data(), image.pixels.size())) {
            return false;
        }
        if (pixelsDone) {
            pixelsDone();
        }
        return true;
    });
}

void WriteImageStream(std::FILE* stream, const std::string& name, const RgbImage& image, ImageFormat format,
                      const EncodeOptions& options, TaskRunner* workers) {
    const ImageFormatRow& row = RowOf(format);
    const std::vector<std::uint8_t> bytes = EncodeNamed(image, row, options, workers, name);
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    if (row.writeHeaders != nullptr) {
        written = written && std::fwrite(image.pixels.data(), 1, image.pixels.size(), stream) == image.pixels.size();
    }
    if (!written || std::fflush(stream) != 0) {
        throw ImageError("cannot write " + name + ": " + SystemReason());
    }
}

}  // namespace filter_host
