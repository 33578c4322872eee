// Fading image files: one file on one filter, or many across worker threads.
#ifndef HOST_FADE_FILES_H
#define HOST_FADE_FILES_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "filter_host/filter_module.h"
#include "image_files.h"
#include "worker_pool.h"

namespace filter_host {

// One file to fade. "-" as the input reads standard input, as the output
// writes standard output.
struct FadeJob {
    std::string input;
    std::string output;
    // The format to write; without one, the output's extension names it.
    std::optional<ImageFormat> format;
};

// How files are faded besides the filter itself.
struct FadeOptions {
    EncodeOptions encoding;
    // Drop everything the input says besides the pixels (--strip).
    bool stripMetadata = false;
    // Turn the pixels as the EXIF orientation says, before the filter runs,
    // and write orientation 1 (--auto-orient).
    bool autoOrient = false;
};

// Reads `job.input`, runs `filter` over its pixels and writes `job.output`
// as `options` say, with the input's metadata where the output's format can
// hold it. Returns one warning naming what of the metadata the input's
// reader dropped for the metadata budget and what the output could not
// hold, or nothing. Throws ImageError (or ModuleError when the
// filter fails) with the reason; nothing is written then.
std::string FadeFile(const FilterBase& filter, const FadeJob& job, const FadeOptions& options = {});

struct BatchSettings {
    // Threads for all the work, the files and the pieces of each file
    // alike; 0 for one per processor core.
    unsigned threads = 0;
    // Files in progress at once, each with a filter object of its own; 0 for
    // one per thread, or fewer when that many of the batch's largest
    // picture would not fit in the memory free (see batch_memory.h). More
    // files than threads take turns.
    unsigned filesAtOnce = 0;
    // Keep a progress bar on stderr.
    bool showProgress = false;
    // How the files are faded; the pool of these threads compresses the
    // PNGs whatever `fade.encoding.workers` says.
    FadeOptions fade;
};

// Runs every job with filter objects from `module`. A job that fails is
// reported on stderr with the path it concerns and the reason; the others
// still run; what a job's output could not hold of its metadata is a warning
// on stderr. Returns the number of jobs that failed. Throws ModuleError when
// the filter objects cannot be created.
std::size_t FadeFiles(const FilterModule& module, const std::vector<FadeJob>& jobs, const BatchSettings& settings);

}  // namespace filter_host

#endif
