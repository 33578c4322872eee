/*
 * Turns the program's arguments into a CommandLine, or throws UsageError with a message for the
 * user. ParseCommandLine walks the arguments once through an ArgumentReader: TakeOption stores
 * what it recognises, with the output settings left to TakeEncodingOption, and the rest gathers as
 * file names. ParsedOptions notes which options were seen, and ChooseCommand reads those notes
 * after the walk, so checks that combine options do not depend on their order. UsageText describes
 * the same options to the user and has to be kept in step with the parsing.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace filter_host {
namespace {

// A whole number from `lowest` to `highest` for `option`, which sets `what`.
unsigned ParseNumber(const std::string& option, const std::string& what, const std::string& text, unsigned lowest,
                     unsigned highest) {
    // strtoul alone would take leading blanks and signs.
    const bool digitsOnly = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        // isdigit is undefined for negative values, which a plain char can have for bytes above
        // 127.
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // make a good number look bad.
    errno = 0;
    const unsigned long value = digitsOnly ? std::strtoul(text.c_str(), &end, 10) : 0;
    // The order matters: `end` is still null when the text was not all digits, and the first test
    // keeps it from being read. Numbers too long for unsigned long show up in errno, the others in
    // the range tests.
    if (!digitsOnly || *end != '\0' || errno != 0 || value < lowest || value > highest) {
        throw UsageError(option + " needs " + what + " from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", not '" + text + "'");
    }
    return static_cast<unsigned>(value);
}

// Serves both "-j 8" and "-j8", so the message names the option without its value.
unsigned ParseJobs(const std::string& text) {
    return ParseNumber("-j", "a number of files", text, 1, 1024);
}

ChromaSampling ParseSampling(const std::string& text) {
    if (text == "444") {
        return ChromaSampling::Full444;
    }
    if (text == "422") {
        return ChromaSampling::Half422;
    }
    if (text == "420") {
        return ChromaSampling::Quarter420;
    }
    throw UsageError("--sampling needs 444, 422 or 420, not '" + text + "'");
}

ImageFormat ParseFormat(const std::string& text) {
    if (const std::optional<ImageFormat> format = FormatNamed(text)) {
        return *format;
    }
    throw UsageError("--format needs " + FormatWords() + ", not '" + text + "'");
}

// Walks the arguments, handing out each option's value.
class ArgumentReader {
public:
    // Keeps a reference, so the argument list must outlive the reader. The strings that Take
    // returns are references into that same list.
    explicit ArgumentReader(const std::vector<std::string>& allArguments) : arguments(allArguments) {}

    bool AtEnd() const { return next == arguments.size(); }
    // Does no bounds check of its own; callers ask AtEnd first.
    const std::string& Take() { return arguments[next++]; }

    // Takes the next argument whatever it looks like: in "-o -j" the folder is "-j", and "--" in
    // this place is a value too.
    const std::string& TakeValueOf(const std::string& option) {
        if (AtEnd()) {
            throw UsageError(option + " needs a value");
        }
        return Take();
    }

    // The value of `option` when `argument` is it, given as "OPTION VALUE" or
    // "OPTION=VALUE".
    std::optional<std::string> ValueIf(const std::string& argument, const std::string& option) {
        if (argument == option) {
            return TakeValueOf(option);
        }
        // "--quality=80" gives "80" and "--quality=" gives an empty string, which differs from no
        // match and is left for the caller to judge. Without a match the reader does not move, so
        // callers can try one option after another.
        if (argument.rfind(option + "=", 0) == 0) {
            return argument.substr(option.size() + 1);
        }
        return std::nullopt;
    }

private:
    const std::vector<std::string>& arguments;
    std::size_t next = 0;
};

// Facts that ChooseCommand needs but the finished CommandLine does not carry. For instance,
// outputDirectoryGiven tells an empty folder name after -o from no -o at all.
struct ParsedOptions {
    bool info = false;
    bool help = false;
    bool version = false;
    bool jobsGiven = false;
    bool threadsGiven = false;
    bool encodingGiven = false;  // an option that says how outputs are written
    bool outputDirectoryGiven = false;
};

// Handles `argument` if it sets how outputs are written.
bool TakeEncodingOption(const std::string& argument, ArgumentReader& reader, CommandLine& line) {
    if (const auto quality = reader.ValueIf(argument, "--quality")) {
        line.encoding.jpeg.quality = static_cast<int>(ParseNumber("--quality", "a JPEG quality", *quality, 1, 100));
        // Asking for a quality or a sampling means that a JPEG input can no longer keep its own
        // coding, so either option sets this.
        line.encoding.jpeg.recodeJpegInputs = true;
    } else if (const auto sampling = reader.ValueIf(argument, "--sampling")) {
        line.encoding.jpeg.sampling = ParseSampling(*sampling);
        line.encoding.jpeg.recodeJpegInputs = true;
    } else if (const auto level = reader.ValueIf(argument, "--png-compression")) {
        line.encoding.pngCompressionLevel =
            static_cast<int>(ParseNumber("--png-compression", "a zlib level", *level, 0, 9));
    } else if (const auto format = reader.ValueIf(argument, "--format")) {
        line.outputFormat = ParseFormat(*format);
    } else if (argument == "--strip") {
        line.stripMetadata = true;
    } else if (argument == "--auto-orient") {
        line.autoOrient = true;
    } else {
        return false;
    }
    return true;
}

// Handles `argument` if it is an option; false when it is a plain argument.
bool TakeOption(const std::string& argument, ArgumentReader& reader, CommandLine& line, ParsedOptions& options) {
    // Only noted here. The walk goes on, so a bad option after --help is still reported as an
    // error.
    if (argument == "--help" || argument == "-h") {
        options.help = true;
    } else if (argument == "--version") {
        options.version = true;
    } else if (argument == "--info") {
        options.info = true;
    } else if (const auto module = reader.ValueIf(argument, "--module")) {
        if (module->empty()) {
            throw UsageError("--module needs the path of a module file");
        }
        line.modulePath = *module;
    } else if (argument == "-o") {
        // The value is a separate argument; "-oDIR" matches nothing here and ends as an unknown
        // option.
        line.outputDirectory = reader.TakeValueOf(argument);
        options.outputDirectoryGiven = true;
    } else if (argument == "-j") {
        line.jobs = ParseJobs(reader.TakeValueOf(argument));
        // Comes after the exact "-j" above, which would otherwise be read as a number with no
        // digits. "-j8" leaves "8" after the cut, while "-j=8" leaves "=8", which ParseNumber
        // refuses.
        options.jobsGiven = true;
    } else if (argument.rfind("-j", 0) == 0) {
        line.jobs = ParseJobs(argument.substr(2));
        options.jobsGiven = true;
    } else if (const auto threads = reader.ValueIf(argument, "--threads")) {
        line.threads = ParseNumber("--threads", "a number of threads", *threads, 1, 1024);
        options.threadsGiven = true;
    } else if (TakeEncodingOption(argument, reader, line)) {
        options.encodingGiven = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
        // The length test lets a lone "-" through as a file name, since it stands for standard
        // input or output.
        throw UsageError("unknown option '" + argument + "'");
    } else {
        return false;
    }
    return true;
}

// Without --format the output's extension names what is written, so an
// extension that names no format is known to fail before any file is read.
// An existing folder as the one output is left to the fade, which says how
// to fade into one.
void RequireKnownFormat(const std::string& output, const CommandLine& line, bool folderAllowed) {
    std::error_code notThere;
    // The error code selects the overload that does not throw; a path that cannot be examined
    // counts as no folder and goes on to the error below.
    if (line.outputFormat || output == "-" || FormatForPath(output) ||
        (folderAllowed && std::filesystem::is_directory(output, notThere))) {
        return;
    }
    throw UsageError(UnsupportedExtension(output));
}

// Runs once the whole line is read. Help wins over version and version over info, whatever their
// order on the line; the first two ignore the remaining arguments. What is left is a batch when -o
// was given and a single file otherwise.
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
        // --module is not among these, because it says whose information to print.
        if (!line.inputs.empty() || options.outputDirectoryGiven || options.jobsGiven || options.threadsGiven ||
            options.encodingGiven) {
            throw UsageError("--info takes no files");
        }
        line.command = Command::Info;
        return;
    }
    if (line.stripMetadata && line.autoOrient) {
        throw UsageError("--strip drops the orientation that --auto-orient follows; give one of them");
    }
    if (options.outputDirectoryGiven) {
        if (line.outputDirectory.empty()) {
            throw UsageError("-o needs a folder");
        }
        if (line.inputs.empty()) {
            throw UsageError("-o DIR needs at least one input file");
        }
        for (const std::string& input : line.inputs) {
            if (input == "-") {
                throw UsageError("standard input ('-') is for one file: INPUT OUTPUT");
            }
            // Tests the input's name because the output takes it over: without --format,
            // "scan.tif" stops the batch here, before the first file is read. No folder is
            // allowed, since the bare name would be looked up in the current folder rather than in
            // DIR.
            RequireKnownFormat(std::filesystem::path(input).filename().string(), line, false);
        }
        line.command = Command::FadeMany;
        return;
    }
    // The batch case has returned by now, so a -j seen here came without -o.
    if (options.jobsGiven) {
        throw UsageError("-j applies only to -o DIR INPUT...");
    }
    if (line.inputs.size() != 2) {
        throw UsageError("expected INPUT OUTPUT, or -o DIR INPUT...");
    }
    line.command = Command::FadeOne;
    // The second name moves to `output`, which leaves `inputs` with the one file to read.
    line.output = line.inputs[1];
    line.inputs.pop_back();
    // Standard output has no extension to take a format from. RequireKnownFormat lets "-" pass, so
    // the check has to be made here.
    if (line.output == "-" && !line.outputFormat) {
        throw UsageError("writing to standard output ('-') needs --format " + FormatWords());
    }
    RequireKnownFormat(line.output, line, true);
}

}  // namespace

// Options and file names may be mixed: "a.png -j 4 -o out b.png" gives two inputs, four jobs, the
// folder "out" and the command FadeMany.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    ParsedOptions options;
    ArgumentReader reader(arguments);
    bool optionsEnded = false;
    while (!reader.AtEnd()) {
        const std::string& argument = reader.Take();
        // Just the first "--" is dropped. After it the arguments are file names even with a
        // leading dash, a second "--" included.
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (optionsEnded || !TakeOption(argument, reader, line, options)) {
            // Empty option values do not get here; the options that refuse them do so themselves.
            if (argument.empty()) {
                throw UsageError("an empty file name");
            }
            line.inputs.push_back(argument);
        }
    }
    ChooseCommand(line, options);
    return line;
}

namespace {

// What this build does otherwise than the Linux build; docs/filter-host.md and
// the manual page list the same.
std::string PlatformDifferences() {
#ifdef _WIN32
    // Opens with a line break so that a blank line parts this from the exit-status paragraph it
    // follows.
    return "\n"
           "On Windows, unlike Linux: JPEG pixels are decoded and encoded by the\n"
           "Windows Imaging Component (WIC), which writes baseline files only, takes\n"
           "--quality and --sampling as requests (Wine's encoder writes quality 75\n"
           "with 4:2:0 whatever they say) and may upsample halved chroma otherwise;\n"
           "the metadata is kept as on Linux. A JPEG faded into a JPEG is coded\n"
           "again in full. Every BMP is read into memory, with no mapped-file route.\n";
#else
    return "";
#endif
}

}  // namespace

// The ranges and defaults are written out by hand, so a change to a limit passed to ParseNumber,
// such as 1 to 100 for --quality or 0 to 9 for --png-compression, has to be repeated in this text.
std::string UsageText() {
    return "Usage:\n"
           "  filter-host [--module PATH] [--threads N] [OUTPUT OPTIONS] INPUT OUTPUT\n"
           "  filter-host [--module PATH] [--threads N] [-j N] [OUTPUT OPTIONS] -o DIR INPUT...\n"
           "  filter-host --info [--module PATH]\n"
           "  filter-host --help | --version\n"
           "\n"
           "Runs a filter module over image files: by default the oval fade, which\n"
           "fades each picture into a white oval frame.\n"
           "\n"
           "  INPUT OUTPUT    fade one file; OUTPUT may be INPUT; '-' reads standard\n"
           "                  input or writes standard output\n"
           "  -o DIR INPUT... fade many files into DIR, each under its own name; DIR\n"
           "                  is made when it is missing and its parent folder exists\n"
           "  --threads N     use N threads for all the work, the files of a batch and\n"
           "                  the compression of each PNG alike (default: one per\n"
           "                  processor core)\n"
           "  -j N            fade up to N files at once (default: one per thread, or\n"
           "                  fewer when the memory this process may take would not\n"
           "                  hold them: the free memory, ulimit -v and -d, a\n"
           "                  container's limit); they share the threads\n"
           "  --module PATH   the filter module file to load, a name alone being one\n"
           "                  in the current folder (default: oval_fade beside this\n"
           "                  program, or where the kit installs it)\n"
           "  --info          print the module's filter ID and its ID-list entries\n"
           "  -h, --help      this text\n"
           "  --version       the program's version\n"
           "\n"
           "Output options:\n"
           "  --format F      write format F (png, jpg or bmp) whatever the output's\n"
           "                  extension; a batch names its outputs with F's extension;\n"
           "                  needed for '-' as OUTPUT\n"
           "  --quality N     JPEG quality, 1 to 100 (default 92)\n"
           "  --sampling S    JPEG chroma sampling: 444, 422 or 420 (default 444 from\n"
           "                  quality 90 up, 420 below). Without either, a JPEG\n"
           "                  written as JPEG keeps its own coding and every block\n"
           "                  the filter leaves unchanged\n"
           "  --png-compression N\n"
           "                  zlib level of PNG outputs, 0 (none) to 9 (smallest;\n"
           "                  default 6)\n"
           "  --strip         write no metadata: by default the colour profile or\n"
           "                  colour chunks, EXIF, resolution and text are kept where\n"
           "                  the output's format can hold them (a warning names\n"
           "                  what it cannot)\n"
           "  --auto-orient   turn the pixels upright as the EXIF orientation says\n"
           "                  before fading, and write orientation 1; by default the\n"
           "                  pixels are faded as stored and the orientation kept\n"
           "\n"
           "Formats: PNG, JPEG and BMP. The input's format is read from its content,\n"
           "the output's from --format or its extension (.png, .jpg, .jpeg, .bmp).\n"
           "Every picture is faded as 24-bit RGB: grayscale, palette and 16-bit\n"
           "pictures are expanded or rounded to 8 bits per channel, and an alpha\n"
           "channel (PNG transparency) is dropped, not blended. Outputs have 8 bits\n"
           "per channel, 16-bit inputs included; a grayscale input is written as\n"
           "grayscale PNG or JPEG (BMP has no grayscale), else outputs are RGB.\n"
           "\n"
           "An output is written to a temporary file beside it and renamed into place\n"
           "when complete, so a failure never leaves a partial file or damages an\n"
           "existing one; a replaced file keeps its permissions, but no set-user-ID,\n"
           "set-group-ID or sticky bit, and a symbolic link as OUTPUT stays, the file\n"
           "it leads to replaced. A device or FIFO as OUTPUT (or a link to one)\n"
           "is written to directly, never replaced: a FIFO gets the file as a stream,\n"
           "and a failure part way leaves what the node took. A socket gets the file\n"
           "on a stream connected to it, or fails.\n"
           "\n"
           "Exit status: 0 when every file was faded, 1 when any failed (each failure\n"
           "is reported with its file), 2 for a usage error.\n" +
           PlatformDifferences();
}

}  // namespace filter_host
