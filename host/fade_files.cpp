#include "fade_files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include "image_files.h"
#include "stored_bitmap_fade.h"

namespace filter_host {
namespace {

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

    void Succeeded() {
        const std::lock_guard<std::mutex> lock(mutex);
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

// Reason a job failed, naming the file it concerns, or nothing when it
// succeeded. The host's own errors name their file already. Catches
// everything, so that no exception leaves a worker thread.
std::optional<std::string> TryFadeFile(const FilterBase& filter, const FadeJob& job, WorkerPool& workers) {
    try {
        FadeFile(filter, job, &workers);
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return "'" + job.input + "': out of memory";
    } catch (const ImageError& error) {
        return std::string(error.what());
    } catch (const ModuleError& error) {
        return std::string(error.what());
    } catch (const std::exception& error) {
        return "'" + job.input + "': " + error.what();
    } catch (...) {
        return "'" + job.input + "': unknown error";
    }
}

// What the file workers of a batch share.
struct BatchState {
    const std::vector<FadeJob>& jobs;
    WorkerPool& workers;
    Reporter& reporter;
    std::atomic<std::size_t> nextJob{0};
    std::atomic<std::size_t> failures{0};
};

// Takes jobs until none are left, so that a failure never stops the rest.
void RunFileWorker(const FilterBase& filter, BatchState& batch) {
    for (std::size_t index = batch.nextJob++; index < batch.jobs.size(); index = batch.nextJob++) {
        const std::optional<std::string> failure = TryFadeFile(filter, batch.jobs[index], batch.workers);
        if (failure) {
            ++batch.failures;
            batch.reporter.Failed(*failure);
        } else {
            batch.reporter.Succeeded();
        }
    }
}

}  // namespace

void FadeFile(const FilterBase& filter, const FadeJob& job, WorkerPool* workers) {
    const std::optional<ImageFormat> outputFormat = FormatForPath(job.output);
    if (!outputFormat) {
        throw ImageError("cannot write '" + job.output +
                         "': unsupported output extension (use .png, .jpg, .jpeg or .bmp)");
    }
    if (*outputFormat == ImageFormat::Bmp) {
        try {
            if (FadeStoredBitmap(filter, job.input, job.output)) {
                return;
            }
        } catch (const ImageError& error) {
            throw ImageError("'" + job.input + "': " + error.what());
        }
    }
    RgbImage image = ReadImageFile(job.input);
    if (filter.Apply(image.width, image.height, image.pixels.data(), image.pixels.data(), 0) != 1) {
        throw ModuleError("the filter did not apply to '" + job.input + "'");
    }
    try {
        WriteImageFile(job.output, image, *outputFormat, workers);
    } catch (const ImageError& error) {
        // In a batch the output's name alone does not say which input it was.
        throw ImageError("'" + job.input + "': " + error.what());
    }
}

std::size_t FadeFiles(const FilterModule& module, const std::vector<FadeJob>& jobs, const BatchSettings& settings) {
    WorkerPool workers(settings.threads);
    const unsigned filesAtOnce = settings.filesAtOnce > 0 ? settings.filesAtOnce : workers.ThreadCount();
    const std::size_t fileWorkers = std::max<std::size_t>(1, std::min<std::size_t>(filesAtOnce, jobs.size()));
    std::vector<FilterHandle> filters;
    for (std::size_t i = 0; i < fileWorkers; ++i) {
        filters.push_back(module.CreateFilter());
    }
    Reporter reporter(jobs.size(), settings.showProgress);
    BatchState batch{jobs, workers, reporter};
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
    reporter.Finish();
    return batch.failures.load();
}

}  // namespace filter_host
