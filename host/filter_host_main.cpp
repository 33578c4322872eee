// filter-host: fades image files with a filter module.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>

#include <csignal>
#endif

#include "command_line.h"
#include "fade_files.h"
#include "filter_host/filter_module.h"
#include "module_location.h"
#include "standard_streams.h"
#include "temporary_names.h"

namespace {

using filter_host::CommandLine;
using filter_host::FadeJob;
using filter_host::FilterModule;

constexpr int kAllSucceeded = 0;
constexpr int kSomethingFailed = 1;
constexpr int kUsageError = 2;

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

FilterModule OpenModule(const CommandLine& line, const std::string& argumentZero) {
    const std::string path = line.modulePath.empty() ? filter_host::FindDefaultModule(argumentZero) : line.modulePath;
    return FilterModule::Open(path);
}

// The ID's four bytes, least significant first, with anything unprintable
// shown as a hex escape.
std::string IdCharacters(FilterId id) {
    std::string text;
    for (const char character : std::string(FilterIdCharacters(id).text, 4)) {
        const unsigned byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte < 0x7F) {
            text += character;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        }
    }
    return text;
}

int PrintInfo(const FilterModule& module) {
    const filter_host::FilterHandle filter = module.CreateFilter();
    const FilterId id = filter->GetFilterId();
    std::printf("module: %s\n", module.Path().c_str());
    std::printf("filter ID: 0x%08X \"%s\"\n", static_cast<unsigned>(id), IdCharacters(id).c_str());
    const char* list = filter->GetFilterIdList();
    if (list == nullptr) {
        std::fprintf(stderr, "filter-host: %s: the filter gave no ID-list text\n", module.Path().c_str());
        return kSomethingFailed;
    }
    std::printf("ID list: \"%s\"\n", list);
    // Each entry runs up to its ';'; FindNextSeparator says whether another follows.
    for (const char* entry = list; entry != nullptr;) {
        const char* separator = filter->FindNextSeparator(entry);
        const std::string text(entry);
        std::printf("  entry: %s\n", text.substr(0, text.find(';')).c_str());
        entry = separator != nullptr ? separator + 1 : nullptr;
    }
    return kAllSucceeded;
}

// The extension an output in `format` is named with.
const char* ExtensionOf(filter_host::ImageFormat format) {
    switch (format) {
    case filter_host::ImageFormat::Png:
        return ".png";
    case filter_host::ImageFormat::Jpeg:
        return ".jpg";
    case filter_host::ImageFormat::Bmp:
        break;
    }
    return ".bmp";
}

// One output in DIR per input, under the input's file name (with the
// extension of --format when given). Two inputs with one name would
// overwrite each other's result, so that is a usage error.
std::vector<FadeJob> JobsIntoFolder(const CommandLine& line) {
    std::vector<FadeJob> jobs;
    std::set<std::string> outputs;
    for (const std::string& input : line.inputs) {
        std::filesystem::path name = std::filesystem::path(input).filename();
        if (line.outputFormat) {
            name.replace_extension(ExtensionOf(*line.outputFormat));
        }
        const std::string output = (std::filesystem::path(line.outputDirectory) / name).string();
        if (!outputs.insert(output).second) {
            throw filter_host::UsageError("two inputs would both be written to '" + output + "'");
        }
        jobs.push_back({input, output, line.outputFormat});
    }
    return jobs;
}

// The folder a batch writes into, made when it is missing and its parent is
// there. Throws ImageError when there is no such folder and none can be
// made, so that the batch fails once, not once per input.
void PrepareOutputFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::error_code ignored;
    if (fs::create_directory(folder, error) || fs::is_directory(folder, ignored)) {
        return;
    }
    if (fs::exists(fs::symlink_status(folder, ignored))) {
        throw filter_host::ImageError("cannot write into '" + folder + "': it is not a folder");
    }
    fs::path named(folder);
    if (!named.has_filename()) {
        named = named.parent_path();  // "DIR/" names DIR
    }
    const fs::path parent = named.parent_path();
    if (!parent.empty() && !fs::is_directory(parent, ignored)) {
        throw filter_host::ImageError("cannot make the folder '" + folder + "': '" + parent.string() +
                                      "' is no folder");
    }
    throw filter_host::ImageError("cannot make the folder '" + folder + "': " + error.message());
}

int Fade(const CommandLine& line, const std::string& argumentZero) {
    std::vector<FadeJob> jobs;
    filter_host::BatchSettings settings;
    settings.threads = line.threads;
    settings.fade.encoding = line.encoding;
    settings.fade.stripMetadata = line.stripMetadata;
    settings.fade.autoOrient = line.autoOrient;
    if (line.command == filter_host::Command::FadeOne) {
        jobs.push_back({line.inputs.front(), line.output, line.outputFormat});
    } else {
        jobs = JobsIntoFolder(line);
        settings.filesAtOnce = line.jobs;
        settings.showProgress = StderrIsTerminal();
    }
    const FilterModule module = OpenModule(line, argumentZero);
    if (line.command == filter_host::Command::FadeMany) {
        PrepareOutputFolder(line.outputDirectory);
    }
    return filter_host::FadeFiles(module, jobs, settings) == 0 ? kAllSucceeded : kSomethingFailed;
}

int Run(const std::vector<std::string>& arguments, const std::string& argumentZero) {
    const CommandLine line = filter_host::ParseCommandLine(arguments);
    switch (line.command) {
    case filter_host::Command::Help:
        std::fputs(filter_host::UsageText().c_str(), stdout);
        return kAllSucceeded;
    case filter_host::Command::Version:
        std::printf("filter-host %s\n", FILTER_HOST_VERSION);
        return kAllSucceeded;
    case filter_host::Command::Info:
        return PrintInfo(OpenModule(line, argumentZero));
    case filter_host::Command::FadeOne:
    case filter_host::Command::FadeMany:
        break;
    }
    return Fade(line, argumentZero);
}

int RunReporting(int argc, char** argv) {
    try {
        const std::string argumentZero = argc > 0 ? argv[0] : "filter-host";
        return Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), argumentZero);
    } catch (const filter_host::UsageError& error) {
        std::fprintf(stderr, "filter-host: %s\nTry 'filter-host --help'.\n", error.what());
        return kUsageError;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "filter-host: %s\n", error.what());
        return kSomethingFailed;
    } catch (...) {
        std::fprintf(stderr, "filter-host: unknown error\n");
        return kSomethingFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!filter_host::OpenClosedStandardStreams()) {
        return kSomethingFailed;
    }
#if !defined(_WIN32)
    // A file-size limit then fails the write like a full disk does, and the
    // temporary file is removed, instead of the signal ending the program
    // with the file half written.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    filter_host::RemoveTemporaryFilesWhenInterrupted();
    const int status = RunReporting(argc, argv);
    // A failed run has said why already; one that wrote to standard output
    // has succeeded only if its output got there.
    const std::string outputLost = filter_host::CloseStandardOutput();
    if (status == kAllSucceeded && !outputLost.empty()) {
        std::fprintf(stderr, "filter-host: cannot write standard output: %s\n", outputLost.c_str());
        return kSomethingFailed;
    }
    return status;
}
