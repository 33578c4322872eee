// Fading image files: one file on one filter, or many across worker threads.
#ifndef HOST_FADE_FILES_H
#define HOST_FADE_FILES_H

#include <cstddef>
#include <string>
#include <vector>

#include "filter_module.h"

namespace filter_host {

struct FadeJob {
    std::string input;
    std::string output;
};

// Reads `job.input`, runs `filter` over its pixels and writes `job.output`
// in the format its extension names. Throws ImageError (or ModuleError when
// the filter fails) with the reason; nothing is written then.
void FadeFile(const FilterBase& filter, const FadeJob& job);

// Runs every job on `workerCount` threads, each with a filter object of its
// own from `module`. A job that fails is reported on stderr with the path
// it concerns and the reason; the others still run. With `showProgress` a progress
// bar is kept on stderr. Returns the number of jobs that failed. Throws
// ModuleError when the filter objects cannot be created.
std::size_t FadeFiles(const FilterModule& module, const std::vector<FadeJob>& jobs, unsigned workerCount,
                      bool showProgress);

}  // namespace filter_host

#endif
