#include "fade_files.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "batch_memory.h"
#include "image_files.h"
#include "jpeg_kept_blocks.h"
#include "orientation.h"
#include "special_file.h"
#include "stored_bitmap_fade.h"
#include "task_batch.h"

namespace filter_host {
namespace {

namespace fs = std::filesystem;

// The path that stands for standard input or output.
constexpr const char* kStandardStream = "-";

bool IsStandardStream(const std::string& path) {
    return path == kStandardStream;
}

// A path as messages show it.
std::string Named(const std::string& path) {
    return path == kStandardStream ? std::string("standard input") : "'" + path + "'";
}

// Everything the workers print goes through here, one line at a time, so
// that failures and the progress bar never interleave.
class Reporter {
public:
    Reporter(std::size_t jobCount, bool showProgress) : total(jobCount), progress(showProgress) { DrawBar(); }

    void Failed(const std::string& reason) {
        const std::lock_guard<std::mutex> lock(mutex);
        ClearBar();
        std::fprintf(stderr, "filter-host: %s\n", reason.c_str());
        ++done;
        DrawBar();
    }

    void Succeeded(const std::string& warning) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!warning.empty()) {
            ClearBar();
            std::fprintf(stderr, "filter-host: warning: %s\n", warning.c_str());
        }
        ++done;
        DrawBar();
    }

    void Finish() {
        const std::lock_guard<std::mutex> lock(mutex);
        if (progress) {
            std::fputc('\n', stderr);
        }
    }

private:
    void ClearBar() const {
        if (progress) {
            std::fputs("\r\033[K", stderr);
        }
    }

    void DrawBar() const {
        if (!progress) {
            return;
        }
        constexpr std::size_t kBarWidth = 40;
        const std::size_t filled = total == 0 ? kBarWidth : done * kBarWidth / total;
        const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
        std::fprintf(stderr, "\r[%s] %zu/%zu", bar.c_str(), done, total);
        std::fflush(stderr);
    }

    std::mutex mutex;
    const std::size_t total;
    const bool progress;
    std::size_t done = 0;
};

struct JobOutcome {
    std::optional<std::string> failure;  // why it failed, naming the file
    std::string warning;                 // what it left out, when it succeeded
    bool outOfMemory = false;            // it failed for want of memory
};

// The libraries' words for memory running out, in any letter case: ours,
// libpng's ("Out of Memory"), libjpeg's ("Insufficient memory").
bool SaysOutOfMemory(std::string message) {
    std::transform(message.begin(), message.end(), message.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return message.find("out of memory") != std::string::npos ||
           message.find("insufficient memory") != std::string::npos;
}

// How a job went. The host's own errors name their file already. Catches
// everything, so that no exception leaves a worker thread.
JobOutcome TryFadeFile(const FilterBase& filter, const FadeJob& job, const FadeOptions& options,
                       TaskRunner* workers) {
    try {
        return {std::nullopt, FadeFile(filter, job, options, workers)};
    } catch (const std::bad_alloc&) {
        return {Named(job.input) + ": out of memory", "", true};
    } catch (const ImageError& error) {
        return {std::string(error.what()), "", SaysOutOfMemory(error.what())};
    } catch (const ModuleError& error) {
        return {std::string(error.what()), ""};
    } catch (const std::exception& error) {
        return {Named(job.input) + ": " + error.what(), ""};
    } catch (...) {
        return {Named(job.input) + ": unknown error", ""};
    }
}

// What the file workers of a batch share.
struct BatchState {
    const std::vector<FadeJob>& jobs;
    const std::vector<std::uint64_t>& needs;  // each job's bytes, for the gate
    const FadeOptions& options;
    TaskRunner* workers;
    Reporter& reporter;
    MemoryGate& gate;
    // A file that runs out of memory beside others is tried again alone
    // once they are done, before it counts as failed.
    bool retryAlone;
    std::atomic<std::size_t> nextJob{0};
    std::atomic<std::size_t> failures{0};
    std::mutex retryMutex{};
    std::vector<std::size_t> retries{};
};

void Report(BatchState& batch, const JobOutcome& outcome) {
    if (outcome.failure) {
        ++batch.failures;
        batch.reporter.Failed(*outcome.failure);
    } else {
        batch.reporter.Succeeded(outcome.warning);
    }
}

// Takes jobs until none are left, so that a failure never stops the rest.
void RunFileWorker(const FilterBase& filter, BatchState& batch) {
    for (std::size_t index = batch.nextJob++; index < batch.jobs.size(); index = batch.nextJob++) {
        batch.gate.Enter(batch.needs[index]);
        const JobOutcome outcome = TryFadeFile(filter, batch.jobs[index], batch.options, batch.workers);
        batch.gate.Leave(batch.needs[index]);
        if (outcome.outOfMemory && batch.retryAlone) {
            const std::lock_guard<std::mutex> lock(batch.retryMutex);
            batch.retries.push_back(index);
        } else {
            Report(batch, outcome);
        }
    }
}

void RunRetriesAlone(const FilterBase& filter, BatchState& batch) {
    std::sort(batch.retries.begin(), batch.retries.end());
    for (const std::size_t index : batch.retries) {
        Report(batch, TryFadeFile(filter, batch.jobs[index], batch.options, batch.workers));
    }
}

// What `job` writes: the format asked for, or the one the output's extension
// names.
ImageFormat OutputFormat(const FadeJob& job) {
    std::error_code ignored;
    if (!IsStandardStream(job.output) && fs::is_directory(job.output, ignored)) {
        throw ImageError("cannot write '" + job.output + "': it is a folder (to fade files into a folder, use -o '" +
                         job.output + "' INPUT...)");
    }
    if (job.format) {
        return *job.format;
    }
    if (const std::optional<ImageFormat> byName = FormatForPath(job.output)) {
        return *byName;
    }
    throw ImageError(UnsupportedExtension(job.output));
}

PixelBytes ReadInput(const std::string& input, TaskRunner* workers) {
    if (!IsStandardStream(input)) {
        return ReadFileBytes(input, workers);
    }
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return ReadStreamBytes(stdin, "standard input");
}

void WriteOutputBytes(const std::string& output, const std::vector<std::uint8_t>& bytes) {
    if (!IsStandardStream(output)) {
        WriteFileBytes(output, bytes);
        return;
    }
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    WriteStreamBytes(stdout, "standard output", bytes);
}

// `pixelsDone` as WriteImageFile calls it, for a file.
void WriteOutput(const std::string& output, const RgbImage& image, ImageFormat format, const EncodeOptions& options,
                 TaskRunner* workers, const std::function<void()>& pixelsDone) {
    if (!IsStandardStream(output)) {
        WriteImageFile(output, image, format, options, workers, pixelsDone);
        return;
    }
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    WriteImageStream(stdout, "standard output", image, format, options, workers);
}

// Each job's bytes in progress, from the header of a regular file; a pipe
// or device gives its bytes once, to the fade itself (opening a FIFO here
// would wait for its writer), and counts as the largest of the others.
std::vector<std::uint64_t> NeedsOf(const std::vector<FadeJob>& jobs) {
    std::vector<std::optional<std::uint64_t>> known;
    std::uint64_t largest = 0;
    for (const FadeJob& job : jobs) {
        std::error_code notThere;
        const bool regular = fs::is_regular_file(job.input, notThere);
        known.push_back(regular ? PeakBytesOfFile(job.input) : std::nullopt);
        largest = std::max(largest, known.back().value_or(0));
    }
    std::vector<std::uint64_t> needs;
    for (const std::optional<std::uint64_t>& need : known) {
        needs.push_back(need.value_or(largest));
    }
    return needs;
}

bool NeedsTurning(const RgbImage& image) {
    const std::optional<int> orientation = ExifOrientation(image.metadata.exif);
    return orientation && *orientation != 1;
}

// The picture as its EXIF orientation says a viewer shows it, with the
// orientation then set to 1, upright.
RgbImage TurnedUpright(RgbImage image) {
    if (!NeedsTurning(image)) {
        return image;
    }
    const int orientation = *ExifOrientation(image.metadata.exif);
    RgbImage upright = Upright(image, orientation);
    SetExifOrientation(upright.metadata.exif, 1);
    return upright;
}

std::unique_ptr<CodedJpeg> DecodeKeepingBlocks(PixelBytes bytes, const FadeJob& job,
                                               TaskRunner* workers) {
    try {
        return std::make_unique<CodedJpeg>(std::move(bytes), workers);
    } catch (const ImageError& error) {
        throw ImageError(Named(job.input) + ": " + error.what());
    }
}

void ApplyFilter(const FilterBase& filter, const std::uint8_t* source, RgbImage* target, const FadeJob& job) {
    if (filter.Apply(target->width, target->height, source, target->pixels.data(), 0) != 1) {
        throw ModuleError("the filter did not apply to " + Named(job.input));
    }
}

// The input's picture, from `bytes`, the input read whole, which stay with
// the caller unless the picture takes them over. A JPEG into a JPEG keeps
// its coded blocks in `coded` too, and the bytes with them, unless settings
// of its own were asked for.
RgbImage ReadPicture(const FadeJob& job, const FadeOptions& options, TaskRunner* workers, ImageFormat outputFormat,
                     PixelBytes& bytes, std::unique_ptr<CodedJpeg>* coded) {
    if (outputFormat == ImageFormat::Jpeg && !options.encoding.jpeg.recodeJpegInputs &&
        DetectFormat(bytes.data(), bytes.size()) == ImageFormat::Jpeg) {
        *coded = DecodeKeepingBlocks(std::move(bytes), job, workers);
        return (*coded)->TakePicture();
    }
    return DecodeFileBytes(std::move(bytes), Named(job.input), workers);
}

struct FadedPicture {
    RgbImage image;
    std::vector<std::uint8_t> file;  // the JPEG that keeps the blocks, if it could
    std::string recodeReason;        // why it could not, where there is one
    std::unique_ptr<CodedJpeg> coded;  // the blocks `file` was written from, until they go back
};

// The filter's output over `decoded`, and the file of it that keeps the
// blocks `coded` holds where it can.
FadedPicture FadeKeepingBlocks(const FilterBase& filter, const FadeJob& job, std::unique_ptr<CodedJpeg> coded,
                               RgbImage decoded, TaskRunner* workers) {
    FadedPicture faded;
    // Faded in place: the input's pixels to compare with come again from
    // the coefficients, which is cheaper than a second picture.
    faded.image = std::move(decoded);
    ApplyFilter(filter, faded.image.pixels.data(), &faded.image, job);
    KeptBlocksJpeg kept = coded->EncodeFaded(faded.image, faded.image.metadata, workers);
    faded.file = std::move(kept.file);
    faded.recodeReason = std::move(kept.fullRecodeReason);
    // Where the picture is coded in full instead, the blocks go first, so
    // that the coding's memory never comes on top of them.
    if (!faded.file.empty()) {
        faded.coded = std::move(coded);
    }
    return faded;
}

// One warning for `job`, whatever it lost: the metadata beyond the budget,
// what its output could not hold, and why it was coded in full where it
// could have kept its blocks.
std::string JobWarning(const FadeJob& job, const RgbImage& image, ImageFormat outputFormat,
                       const std::string& recodeReason) {
    std::string warning = image.metadata.dropped.empty() ? "" : Named(job.input) + ": " + image.metadata.dropped;
    const std::string leftOut = MetadataLeftOut(image.metadata, outputFormat);
    if (!leftOut.empty()) {
        warning += (warning.empty() ? "" : "; ") + Named(job.output) + ": " + leftOut;
    }
    if (!recodeReason.empty()) {
        warning += (warning.empty() ? "" : "; ") + Named(job.input) + ": coded again in full, since " + recodeReason;
    }
    return warning;
}

}  // namespace

std::string FadeFile(const FilterBase& filter, const FadeJob& job, const FadeOptions& options, TaskRunner* workers) {
    const ImageFormat outputFormat = OutputFormat(job);
    // A device or FIFO takes the bytes as a stream: it has no pages to map.
    const bool streamed = IsStandardStream(job.input) || IsStandardStream(job.output) || IsSpecialFile(job.output);
    if (outputFormat == ImageFormat::Bmp && !streamed) {
        try {
            if (FadeStoredBitmap(filter, job.input, job.output, !options.stripMetadata)) {
                return "";
            }
        } catch (const ImageError& error) {
            throw ImageError(Named(job.input) + ": " + error.what());
        }
    }
    PixelBytes input = ReadInput(job.input, workers);
    std::unique_ptr<CodedJpeg> coded;
    RgbImage image = ReadPicture(job, options, workers, outputFormat, input, &coded);
    FadedPicture faded;
    // Large buffers take a while to hand back to the system, about as long
    // as the output's rename takes: the input's bytes once decoded go back
    // on a worker while the filter runs, the pixels once written while the
    // output is renamed. Declared after them, so that it waits before they go.
    TaskBatch release(workers);
    const std::size_t inputReleased = release.Add([&input] { PixelBytes().swap(input); });
    if (options.stripMetadata) {
        image.metadata = ImageMetadata{};
    } else if (options.autoOrient && NeedsTurning(image)) {
        // The coded blocks do not turn with the picture.
        coded.reset();
        image = TurnedUpright(std::move(image));
    }
    if (coded) {
        faded = FadeKeepingBlocks(filter, job, std::move(coded), std::move(image), workers);
    } else {
        ApplyFilter(filter, image.pixels.data(), &image, job);
        faded.image = std::move(image);
    }
    // Gone before the output is coded, as it would be without threads, so
    // that the output's memory never comes on top of it.
    release.WaitFor(inputReleased);
    const auto releasePixels = [&release, &faded] {
        release.Add([&faded] { PixelBytes().swap(faded.image.pixels); });
    };
    try {
        if (!faded.file.empty()) {
            // Neither the blocks nor the pixels are needed once the file
            // is coded: they go back while it is written.
            release.Add([&faded] {
                faded.coded.reset();
                PixelBytes().swap(faded.image.pixels);
            });
            WriteOutputBytes(job.output, faded.file);
        } else {
            WriteOutput(job.output, faded.image, outputFormat, options.encoding, workers, releasePixels);
        }
    } catch (const ImageError& error) {
        // In a batch the output's name alone does not say which input it was.
        throw ImageError(Named(job.input) + ": " + error.what());
    }
    return JobWarning(job, faded.image, outputFormat, faded.recodeReason);
}

std::size_t FadeFiles(const FilterModule& module, const std::vector<FadeJob>& jobs, const BatchSettings& settings) {
    ShareAllocatorUnderLimits();
    WorkerPool workers(settings.threads);
    // One file a thread, or as many as fit in the memory this process may
    // still take, the pool's threads counted; -j says at most how many.
    const std::vector<std::uint64_t> needs = jobs.size() > 1 ? NeedsOf(jobs) : std::vector<std::uint64_t>(jobs.size(), 0);
    const std::optional<std::uint64_t> bound = jobs.size() > 1 ? MemoryBound(ReadMemoryLimits()) : std::nullopt;
    const unsigned filesAtOnce =
        settings.filesAtOnce > 0 ? settings.filesAtOnce : FilesThatFit(needs, workers.ThreadCount(), bound);
    const std::size_t fileWorkers = std::max<std::size_t>(1, std::min<std::size_t>(filesAtOnce, jobs.size()));
    std::vector<FilterHandle> filters;
    for (std::size_t i = 0; i < fileWorkers; ++i) {
        filters.push_back(module.CreateFilter());
    }
    Reporter reporter(jobs.size(), settings.showProgress);
    MemoryGate gate(bound ? std::optional<std::uint64_t>(*bound / 4 * 3) : std::nullopt);
    BatchState batch{jobs, needs, settings.fade, &workers, reporter, gate, fileWorkers > 1};
    if (filters.size() == 1) {
        RunFileWorker(*filters.front(), batch);
    } else {
        // The file workers run on the pool like the pieces of their files,
        // this thread among them.
        TaskBatch files(&workers);
        for (const FilterHandle& filter : filters) {
            files.Add([&batch, &filter] { RunFileWorker(*filter, batch); });
        }
        files.WaitForAll();
    }
    RunRetriesAlone(*filters.front(), batch);
    reporter.Finish();
    return batch.failures.load();
}

}  // namespace filter_host
