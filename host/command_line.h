// The filter-host command line, parsed into what to do.
#ifndef HOST_COMMAND_LINE_H
#define HOST_COMMAND_LINE_H

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_files.h"

namespace filter_host {

// The arguments do not make a command; the message says what is wrong.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Command { FadeOne, FadeMany, Info, Help, Version };

struct CommandLine {
    Command command = Command::Help;
    std::string modulePath;  // empty: the module installed beside the program
    std::vector<std::string> inputs;
    std::string output;           // FadeOne: the output file
    std::string outputDirectory;  // FadeMany: where the outputs go
    unsigned jobs = 0;            // FadeMany: files at once; 0 for one per thread
    unsigned threads = 0;         // threads for all the work; 0 for one per core
    std::optional<ImageFormat> outputFormat;  // --format; else each output's extension
    EncodeOptions encoding;
    bool stripMetadata = false;  // --strip
    bool autoOrient = false;     // --auto-orient
};

// Parses the arguments after the program name. Throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The --help text.
std::string UsageText();

}  // namespace filter_host

#endif
