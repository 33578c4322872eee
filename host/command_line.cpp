#include "command_line.h"

#include <cerrno>
#include <cstdlib>

namespace filter_host {
namespace {

// A count from 1 to 1024 for `option`, which counts `what`.
unsigned ParseCount(const std::string& option, const std::string& what, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value == 0 || value > 1024) {
        throw UsageError(option + " needs a number of " + what + " from 1 to 1024, not '" + text + "'");
    }
    return static_cast<unsigned>(value);
}

unsigned ParseJobs(const std::string& text) {
    return ParseCount("-j", "files", text);
}

// Walks the arguments, handing out each option's value.
class ArgumentReader {
public:
    explicit ArgumentReader(const std::vector<std::string>& allArguments) : arguments(allArguments) {}

    bool AtEnd() const { return next == arguments.size(); }
    const std::string& Take() { return arguments[next++]; }

    const std::string& TakeValueOf(const std::string& option) {
        if (AtEnd()) {
            throw UsageError(option + " needs a value");
        }
        return Take();
    }

private:
    const std::vector<std::string>& arguments;
    std::size_t next = 0;
};

struct ParsedOptions {
    bool info = false;
    bool help = false;
    bool version = false;
    bool jobsGiven = false;
    bool threadsGiven = false;
    bool outputDirectoryGiven = false;
};

// Handles `argument` if it is an option; false when it is a plain argument.
bool TakeOption(const std::string& argument, ArgumentReader& reader, CommandLine& line, ParsedOptions& options) {
    if (argument == "--help" || argument == "-h") {
        options.help = true;
    } else if (argument == "--version") {
        options.version = true;
    } else if (argument == "--info") {
        options.info = true;
    } else if (argument == "--module") {
        line.modulePath = reader.TakeValueOf(argument);
    } else if (argument.rfind("--module=", 0) == 0) {
        line.modulePath = argument.substr(9);
    } else if (argument == "-o") {
        line.outputDirectory = reader.TakeValueOf(argument);
        options.outputDirectoryGiven = true;
    } else if (argument == "-j") {
        line.jobs = ParseJobs(reader.TakeValueOf(argument));
        options.jobsGiven = true;
    } else if (argument.rfind("-j", 0) == 0) {
        line.jobs = ParseJobs(argument.substr(2));
        options.jobsGiven = true;
    } else if (argument == "--threads") {
        line.threads = ParseCount(argument, "threads", reader.TakeValueOf(argument));
        options.threadsGiven = true;
    } else if (argument.rfind("--threads=", 0) == 0) {
        line.threads = ParseCount("--threads", "threads", argument.substr(10));
        options.threadsGiven = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
        throw UsageError("unknown option '" + argument + "'");
    } else {
        return false;
    }
    return true;
}

void ChooseCommand(CommandLine& line, const ParsedOptions& options) {
    if (options.help) {
        line.command = Command::Help;
        return;
    }
    if (options.version) {
        line.command = Command::Version;
        return;
    }
    if (options.info) {
        if (!line.inputs.empty() || options.outputDirectoryGiven || options.jobsGiven || options.threadsGiven) {
            throw UsageError("--info takes no files");
        }
        line.command = Command::Info;
        return;
    }
    if (options.outputDirectoryGiven) {
        if (line.outputDirectory.empty()) {
            throw UsageError("-o needs a folder");
        }
        if (line.inputs.empty()) {
            throw UsageError("-o DIR needs at least one input file");
        }
        line.command = Command::FadeMany;
        return;
    }
    if (options.jobsGiven) {
        throw UsageError("-j applies only to -o DIR INPUT...");
    }
    if (line.inputs.size() != 2) {
        throw UsageError("expected INPUT OUTPUT, or -o DIR INPUT...");
    }
    line.command = Command::FadeOne;
    line.output = line.inputs[1];
    line.inputs.pop_back();
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    ParsedOptions options;
    ArgumentReader reader(arguments);
    bool optionsEnded = false;
    while (!reader.AtEnd()) {
        const std::string& argument = reader.Take();
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (optionsEnded || !TakeOption(argument, reader, line, options)) {
            if (argument.empty()) {
                throw UsageError("an empty file name");
            }
            line.inputs.push_back(argument);
        }
    }
    ChooseCommand(line, options);
    return line;
}

std::string UsageText() {
    return "Usage:\n"
           "  filter-host [--module PATH] [--threads N] INPUT OUTPUT\n"
           "  filter-host [--module PATH] [--threads N] [-j N] -o DIR INPUT...\n"
           "  filter-host --info [--module PATH]\n"
           "  filter-host --help | --version\n"
           "\n"
           "Runs a filter module over image files: by default the oval fade, which\n"
           "fades each picture into a white oval frame.\n"
           "\n"
           "  INPUT OUTPUT    fade one file; OUTPUT may be INPUT\n"
           "  -o DIR INPUT... fade many files into DIR, each under its own name\n"
           "  --threads N     use N threads for all the work, the files of a batch and\n"
           "                  the compression of each PNG alike (default: one per\n"
           "                  processor core)\n"
           "  -j N            fade up to N files at once (default: one per thread);\n"
           "                  they share the threads\n"
           "  --module PATH   the filter module to load (default: oval_fade beside\n"
           "                  this program, or where the kit installs it)\n"
           "  --info          print the module's filter ID and its ID-list entries\n"
           "  --help          this text\n"
           "  --version       the program's version\n"
           "\n"
           "Formats: PNG, JPEG and BMP. The input's format is read from its content,\n"
           "the output's from its extension (.png, .jpg, .jpeg, .bmp). Every picture is\n"
           "converted to 24-bit RGB: grayscale, palette and 16-bit pictures are\n"
           "expanded or rounded to 8 bits per channel, and an alpha channel (PNG\n"
           "transparency) is dropped, not blended. Outputs are 8-bit RGB.\n"
           "\n"
           "An output is written to a temporary file beside it and renamed into place\n"
           "when complete, so a failure never leaves a partial file or damages an\n"
           "existing one.\n"
           "\n"
           "Exit status: 0 when every file was faded, 1 when any failed (each failure\n"
           "is reported with its file), 2 for a usage error.\n";
}

}  // namespace filter_host
