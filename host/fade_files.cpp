#include "fade_files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "image_files.h"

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
std::optional<std::string> TryFadeFile(const FilterBase& filter, const FadeJob& job) {
    try {
        FadeFile(filter, job);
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

void RunWorker(const FilterBase& filter, const std::vector<FadeJob>& jobs, std::atomic<std::size_t>& nextJob,
               std::atomic<std::size_t>& failures, Reporter& reporter) {
    for (std::size_t index = nextJob++; index < jobs.size(); index = nextJob++) {
        const std::optional<std::string> failure = TryFadeFile(filter, jobs[index]);
        if (failure) {
            ++failures;
            reporter.Failed(*failure);
        } else {
            reporter.Succeeded();
        }
    }
}

}  // namespace

void FadeFile(const FilterBase& filter, const FadeJob& job) {
    const std::optional<ImageFormat> outputFormat = FormatForPath(job.output);
    if (!outputFormat) {
        throw ImageError("cannot write '" + job.output +
                         "': unsupported output extension (use .png, .jpg, .jpeg or .bmp)");
    }
    RgbImage image = ReadImageFile(job.input);
    if (filter.Apply(image.width, image.height, image.pixels.data(), image.pixels.data(), 0) != 1) {
        throw ModuleError("the filter did not apply to '" + job.input + "'");
    }
    try {
        WriteImageFile(job.output, image, *outputFormat);
    } catch (const ImageError& error) {
        // In a batch the output's name alone does not say which input it was.
        throw ImageError("'" + job.input + "': " + error.what());
    }
}

std::size_t FadeFiles(const FilterModule& module, const std::vector<FadeJob>& jobs, unsigned workerCount,
                      bool showProgress) {
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(workerCount, jobs.size()));
    std::vector<FilterHandle> filters;
    for (std::size_t i = 0; i < workers; ++i) {
        filters.push_back(module.CreateFilter());
    }
    Reporter reporter(jobs.size(), showProgress);
    std::atomic<std::size_t> nextJob{0};
    std::atomic<std::size_t> failures{0};
    if (workers == 1) {
        RunWorker(*filters.front(), jobs, nextJob, failures, reporter);
    } else {
        std::vector<std::thread> threads;
        for (const FilterHandle& filter : filters) {
            try {
                threads.emplace_back(RunWorker, std::cref(*filter), std::cref(jobs), std::ref(nextJob),
                                     std::ref(failures), std::ref(reporter));
            } catch (const std::system_error&) {
                break;  // the threads already running share out the rest
            }
        }
        if (threads.empty()) {
            RunWorker(*filters.front(), jobs, nextJob, failures, reporter);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    reporter.Finish();
    return failures.load();
}

}  // namespace filter_host
