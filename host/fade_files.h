// Fading image files: one file on one filter, or many across worker threads.
#ifndef HOST_FADE_FILES_H
#define HOST_FADE_FILES_H

#include <cstddef>
#include <string>
#include <vector>

#include "filter_module.h"
#include "worker_pool.h"

namespace filter_host {

struct FadeJob {
    std::string input;
    std::string output;
};

// Reads `job.input`, runs `filter` over its pixels and writes `job.output`
// in the format its extension names. Throws ImageError (or ModuleError when
// the filter fails) with the reason; nothing is written then. A PNG output is
// compressed on `workers` (null: on this thread alone).
void FadeFile(const FilterBase& filter, const FadeJob& job, WorkerPool* workers = nullptr);

struct BatchSettings {
    // Threads for all the work, the files and the pieces of each file
    // alike; 0 for one per processor core.
    unsigned threads = 0;
    // Files in progress at once, each with a filter object of its own; 0 for
    // one per thread. More files than threads take turns.
    unsigned filesAtOnce = 0;
    // Keep a progress bar on stderr.
    bool showProgress = false;
};

// Runs every job with filter objects from `module`. A job that fails is
// reported on stderr with the path it concerns and the reason; the others
// still run. Returns the number of jobs that failed. Throws ModuleError when
// the filter objects cannot be created.
std::size_t FadeFiles(const FilterModule& module, const std::vector<FadeJob>& jobs, const BatchSettings& settings);

}  // namespace filter_host

#endif
