// filter-check: holds filter modules to the contract of the SDK headers, one
// named row per check, each check run in a child process of its own with a
// time and memory bound.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "check_report.h"
#include "child_process.h"
#include "conformance_checks.h"
#include "native_text.h"

namespace filter_check {
namespace {

// One executable plays two parts. As the parent it parses the command line and, for a check that
// is neither skipped nor ruled out by a failed load, starts itself again with --run-check. As the
// child it runs that one check and answers with an outcome, a tab and a reason. The parent turns
// the answer, or the way the child ended, into a Verdict, gathers the rows per module and reports
// them as text or JSON, with a JUnit file on request. The seed is settled before the first child
// starts and passed on to it, so the checks of a run share one number.
constexpr const char* kUsage =
    "usage: filter-check [--json] [--junit FILE] [--timeout SECONDS] [--memory-limit BYTES]\n"
    "                    [--seed N] [--skip CHECK]... MODULE...\n"
    "       filter-check --list | --help | --version\n";

constexpr const char* kHelp =
    "Loads each filter module as a host does and prints one row per check: PASS, WARN, FAIL or\n"
    "SKIP with a reason, then a last line over every module. Each check runs in a process of its\n"
    "own, ended with the check, together with every process the module started.\n"
    "\n"
    "  --json               print the rows as JSON instead of text\n"
    "  --junit FILE         also write the rows as JUnit XML to FILE\n"
    "  --timeout SECONDS    end a check that has not answered after this long (default 20,\n"
    "                       at most 3600)\n"
    "  --memory-limit BYTES end a check whose memory passes this (default 4G; a number with\n"
    "                       K, M, G or T, from 16M to 1T)\n"
    "  --seed N             draw the pictures and this run's sizes from N (0 to 4294967295;\n"
    "                       random when not given, and printed in every report)\n"
    "  --skip CHECK         do not run CHECK (repeatable; --list names them)\n"
    "  --list               name the checks and what each holds a module to\n"
    "  --version            print the version\n"
    "\n"
    "Exits with 0 when no check fails, 1 when one does, 2 for a usage error.\n";

// kHelp states these three bounds in words, so a change here needs one there as well.
constexpr double kMostTimeoutSeconds = 3600.0;
constexpr std::uint64_t kLeastMemoryBytes = 16ull << 20;
constexpr std::uint64_t kMostMemoryBytes = 1ull << 40;

struct Options {
    bool json = false;
    bool list = false;
    bool help = false;
    bool version = false;
    std::string junitPath;
    ChildLimits limits;
    std::uint32_t seed = 0;
    bool seedGiven = false;
    std::vector<std::string> skipped;
    std::vector<std::string> modules;
    std::string childCheck;    // set in a child: the check it runs
    std::string childChannel;  // set in a child: where it answers
};

// The whole text must be one number: "1.5" passes, while "5s" stops at the s and is rejected, as
// is an empty text. The finite test is for "inf" and "nan", which strtod accepts. The output is
// written even when the value is rejected.
bool ParseTimeout(const char* text, double& seconds) {
    char* end = nullptr;
    seconds = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds <= kMostTimeoutSeconds;
}

bool ParseBytes(const std::string& text, std::uint64_t& bytes) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    // At most one character may follow the digits. Thirteen digits are enough to write the upper
    // bound in plain bytes, 1099511627776, and few enough that stoull cannot overflow.
    if (digits == 0 || digits > 13 || text.size() > digits + 1) {
        return false;
    }
    std::uint64_t unit = 1;
    if (text.size() == digits + 1) {
        const std::string units = "KMGT";
        const std::size_t power = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[digits]))));
        if (power == std::string::npos) {
            return false;
        }
        // The position in "KMGT" gives the power of 1024: K is at 0 and gives 1 << 10, G is at 2
        // and gives 1 << 30.
        unit = 1ull << (10 * (power + 1));
    }
    const std::uint64_t count = std::stoull(text.substr(0, digits));
    // Dividing the bound instead of multiplying the count keeps the product below from wrapping
    // around. For "2T" the quotient is 1, and 2 is more than 1, so it is rejected.
    if (count > kMostMemoryBytes / unit) {
        return false;
    }
    bytes = count * unit;
    return bytes >= kLeastMemoryBytes && bytes <= kMostMemoryBytes;
}

// The digit test comes first because stoull would accept a sign and turn "-1" into a huge value.
// Ten digits is the length of 4294967295; a larger ten-digit number still fits 64 bits and fails
// the range test.
bool ParseSeed(const std::string& text, std::uint32_t& seed) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFFull) {
        return false;
    }
    seed = static_cast<std::uint32_t>(value);
    return true;
}

// One option that takes a value; false for a value it rejects.
bool ParseValued(const std::string& option, const char* value, Options& options) {
    if (option == "--timeout") {
        return ParseTimeout(value, options.limits.timeoutSeconds);
    }
    if (option == "--memory-limit") {
        return ParseBytes(value, options.limits.memoryBytes);
    }
    if (option == "--seed") {
        // Zero is a valid seed, so a flag, not the value, tells Run that it must not draw one.
        options.seedGiven = true;
        return ParseSeed(value, options.seed);
    }
    if (option == "--skip") {
        // A name that FindCheck does not know makes the whole command line a usage error, so a
        // misspelt --skip cannot pass unnoticed.
        options.skipped.push_back(value);
        return FindCheck(value) != nullptr;
    }
    if (option == "--junit") {
        options.junitPath = value;
        return !options.junitPath.empty();
    }
    if (option == "--run-check") {
        options.childCheck = value;
        return true;
    }
    // What is left here is kChannelArgument, because ParseOptions calls this only for names that
    // TakesValue accepts. An option added there without a branch above would have its value stored
    // as the channel.
    options.childChannel = value;
    return true;
}

bool TakesValue(const std::string& option) {
    return option == "--timeout" || option == "--memory-limit" || option == "--seed" || option == "--skip" ||
           option == "--junit" || option == "--run-check" || option == kChannelArgument;
}

// Options and modules may be mixed until "--", after which everything is a module, even with a
// leading dash. A repeated option overwrites its earlier value, except --skip, which adds to the
// list.
bool ParseOptions(int argc, char** argv, Options& options) {
    bool onlyModules = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (onlyModules || argument.empty() || argument[0] != '-') {
            options.modules.push_back(argument);
        } else if (argument == "--") {
            onlyModules = true;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--list") {
            options.list = true;
        } else if (argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (TakesValue(argument)) {
            // The bounds test must come first, since argv[++i] consumes the next argument. That
            // argument is the value whatever it looks like, even when it starts with a dash.
            if (i + 1 >= argc || !ParseValued(argument, argv[++i], options)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return options.help || options.list || options.version || !options.modules.empty();
}

#if defined(_WIN32)
// The exception code becomes the exit status of the process, for example 0xC0000005 for an access
// violation. The return value is there for the signature, as terminating the own process does not
// come back.
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

// A verdict as one line on the answer channel.
std::string AnswerText(const Verdict& verdict) {
    // The cut and the replaced line breaks keep the answer to one short line. Tabs in the reason
    // may stay, because AnswerVerdict splits at the first one, which is the separator added here.
    std::string reason = verdict.reason.substr(0, 1000);
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return std::string(OutcomeText(verdict.outcome)) + "\t" + reason;
}

// A check that throws a standard exception fails with the exception's text, and that verdict
// travels to the parent like one the check returned.
Verdict RunGuarded(const Check& check, const CheckContext& context) {
    try {
        return check.run(context);
    } catch (const std::exception& error) {
        return {Outcome::Fail, error.what()};
    }
}

// The child's side: run one check and answer on the channel, ending without
// exit handlers, so that a leak detector or a module's own finalisers cannot
// turn a verdict the check reached into something else.
[[noreturn]] void RunCheckHere(const Check& check, const Options& options) {
#if defined(_WIN32)
    // A crash ends the child with its exception code, without an error box
    // or a debugger waiting for someone.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndWithExceptionCode);
#endif
    // Run has already made sure that a child has exactly one module, so front() is valid.
    const CheckContext context{options.modules.front(), options.seed};
    AnswerInChild(options.childChannel, options.limits,
                  [&] { return AnswerText(RunGuarded(check, context)); });
}

// %g drops trailing zeros, so 20.0 reads "20" and 0.5 reads "0.5", where std::to_string would give
// six decimals.
std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// What the module printed, as a short excerpt for its row.
std::string OutputNote(const ChildResult& child) {
    if (child.outputBytes == 0) {
        return "";
    }
    std::string excerpt;
    // The excerpt stays on one printable line: a line break becomes a visible \n, and any other
    // control or non-ASCII byte becomes a question mark, so a two-byte UTF-8 character shows as
    // two of them.
    for (char c : child.outputStart.substr(0, 60)) {
        const auto byte = static_cast<unsigned char>(c);
        excerpt += c == '\n' ? std::string("\\n") : byte < 0x20 || byte >= 0x7F ? std::string("?") : std::string(1, c);
    }
    return "; the module printed " + std::to_string(child.outputBytes) + " bytes, starting \"" + excerpt + "\"" +
           (child.outputBytes > 60 ? "..." : "");
}

// The inverse of AnswerText. Without a tab the whole text is the outcome and the reason is empty.
// An unknown outcome fails the check and quotes the answer, so garbage on the channel never counts
// as a pass.
Verdict AnswerVerdict(const std::string& answer) {
    const std::size_t tab = answer.find('\t');
    const std::string outcome = answer.substr(0, tab);
    const std::string reason = tab == std::string::npos ? "" : answer.substr(tab + 1);
    if (outcome == "PASS") {
        return {Outcome::Pass, reason};
    }
    if (outcome == "WARN") {
        return {Outcome::Warn, reason};
    }
    return {Outcome::Fail, outcome == "FAIL" ? reason : "an answer filter-check cannot read: " + answer};
}

// These are prefix tests on the wording of endedBy, so rewording that text changes which crashes
// get the check's faultMeaning. The space after the number keeps "signal 7 " from matching a
// signal such as 70.
bool IsMemoryFault(const ChildResult& child) {
    return child.endedBy.rfind("signal 11 ", 0) == 0 || child.endedBy.rfind("signal 7 ", 0) == 0 ||
           child.endedBy == "an access violation";
}

// The ending outranks the answer: a child that did not end by exiting fails here without its
// answer being read.
Verdict EndingVerdict(const Check& check, const ChildResult& child, const ChildLimits& limits) {
    using Ending = ChildResult::Ending;
    switch (child.ending) {
        case Ending::TimedOut:
            return {Outcome::Fail, "no answer within " + SecondsText(limits.timeoutSeconds) +
                                       " s: the module hangs or is far too slow"};
        case Ending::OutOfMemory:
            // The shift turns bytes into whole MiB, rounding down: 4294967296 bytes read as 4096
            // MiB.
            return {Outcome::Fail, "ran out of memory: the check went past its limit of " +
                                       std::to_string(limits.memoryBytes >> 20) + " MiB (" + child.endedBy +
                                       "; --memory-limit)"};
        case Ending::ParentEnded:
            return {Outcome::Fail, "the module ended the process that watches the check (" + child.endedBy +
                                       "), as it would end a host"};
        case Ending::Crashed:
            if (IsMemoryFault(child)) {
                return {Outcome::Fail, std::string(check.faultMeaning) + " (" + child.endedBy + ")"};
            }
            return {Outcome::Fail, "the check ended by " + child.endedBy + " before it answered"};
        case Ending::CouldNotStart:
            return {Outcome::Fail, "the check did not start: " + child.endedBy};
        case Ending::Exited:
            break;
    }
    // The exit status matters only when there is no answer; with one, the answer alone decides.
    if (child.answer.empty()) {
        return {Outcome::Fail, "the module ended the process (exit status " + std::to_string(child.exitStatus) +
                                   ") before the check answered"};
    }
    return AnswerVerdict(child.answer);
}

Verdict VerdictFromChild(const Check& check, const ChildResult& child, const ChildLimits& limits) {
    Verdict verdict = EndingVerdict(check, child, limits);
    // Leftover processes replace any verdict, even a pass or a more specific failure. The output
    // note is added afterwards, so it survives the replacement.
    if (child.processesLeft) {
        verdict = {Outcome::Fail, "left processes of its own running after the check (filter-check ended them)"};
    }
    verdict.reason += OutputNote(child);
    return verdict;
}

bool IsSkipped(const Options& options, const std::string& name) {
    return std::find(options.skipped.begin(), options.skipped.end(), name) != options.skipped.end();
}

ModuleRows CheckModule(const std::string& self, const std::string& modulePath, const Options& options) {
    // "load" comes first; when it fails, the others cannot run.
    ModuleRows module{modulePath, {}};
    bool loadFailed = false;
    for (const Check& check : AllChecks()) {
        const std::string name = check.name;
        // Skipping is tested before the failed load, so a check named in --skip keeps its skipped
        // row either way. When "load" itself is skipped, loadFailed stays false and the other
        // checks run.
        if (IsSkipped(options, name)) {
            module.rows.push_back({name, true, {Outcome::Pass, "skipped with --skip"}});
            continue;
        }
        if (loadFailed) {
            module.rows.push_back({name, false, {Outcome::Fail, "not run: the module does not load"}});
            continue;
        }
        // The child parses these with the same ParseOptions. It gets the settled seed, so it draws
        // what the reports name, and "--" keeps a module path with a leading dash from being read
        // as an option.
        const ChildResult child =
            RunChild(self,
                     {"--run-check", name, "--seed", std::to_string(options.seed), "--memory-limit",
                      std::to_string(options.limits.memoryBytes), "--", modulePath},
                     options.limits);
        module.rows.push_back({name, false, VerdictFromChild(check, child, options.limits)});
        // This is reached only while loadFailed is false, so a later check cannot clear a failure.
        // A warning from "load" does not stop the others.
        loadFailed = name == "load" && module.rows.back().verdict.outcome == Outcome::Fail;
    }
    return module;
}

// Closing before the test makes a failed flush count as a failed write. RunChecks calls this
// twice, first with empty text, which creates or empties the report file, then with the full
// report.
bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return static_cast<bool>(file);
}

std::uint32_t RandomSeed() {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
}

int RunChecks(const Options& options) {
    // A report that cannot be written is known before the checks take their
    // time, not after.
    if (!options.junitPath.empty() && !WriteFile(options.junitPath, "")) {
        std::fprintf(stderr, "filter-check: cannot write %s\n", options.junitPath.c_str());
        return 2;
    }
    // The checker starts itself again for each check.
    const std::string self = filter_host::ThisExecutable().u8string();
    if (!options.json) {
        std::printf("filter-check %s, seed %u\n", FILTER_CHECK_VERSION, static_cast<unsigned>(options.seed));
        // The flush shows the header before the first check takes its time, even when stdout is a
        // pipe.
        std::fflush(stdout);
    }
    std::vector<ModuleRows> results;
    for (const std::string& modulePath : options.modules) {
        results.push_back(CheckModule(self, modulePath, options));
        if (!options.json) {
            PrintModuleText(results.back());
            std::fflush(stdout);
        }
    }
    const RunTotals totals = Totals(results);
    if (options.json) {
        std::fputs(JsonReport(results, options.seed).c_str(), stdout);
    } else {
        std::printf("%s\n", SummaryLine(totals, options.seed).c_str());
    }
    // The results are already printed by now, so a failure loses only the file, but its status 2
    // replaces the 0 or 1 that the checks earned.
    if (!options.junitPath.empty() && !WriteFile(options.junitPath, JunitReport(results, options.seed))) {
        std::fprintf(stderr, "filter-check: cannot write %s\n", options.junitPath.c_str());
        return 2;
    }
    return totals.failed > 0 ? 1 : 0;
}

int Run(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The child's part is decided before anything else, and RunCheckHere does not return, so a
    // child never reaches the reports or draws a seed.
    if (!options.childCheck.empty()) {
        const Check* check = FindCheck(options.childCheck);
        if (check == nullptr || options.modules.size() != 1 || options.childChannel.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        RunCheckHere(*check, options);
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("filter-check %s\n", FILTER_CHECK_VERSION);
        return 0;
    }
    if (options.list) {
        for (const Check& check : AllChecks()) {
            std::printf("%-20s %s\n", check.name, check.description);
        }
        return 0;
    }
    // Drawn once, in the parent, so that every module and check of the run gets the same seed and
    // the printed one repeats it.
    if (!options.seedGiven) {
        options.seed = RandomSeed();
    }
    return RunChecks(options);
}

}  // namespace
}  // namespace filter_check

int main(int argc, char** argv) {
    return filter_check::Run(argc, argv);
}
