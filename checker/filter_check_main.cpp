// filter-check: holds filter modules to the contract of the SDK headers, one
// named row per check, each check run in a child process of its own with a
// time bound.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "child_process.h"
#include "conformance_checks.h"

namespace filter_check {
namespace {

constexpr const char* kUsage =
    "usage: filter-check [--json] [--timeout SECONDS] MODULE...\n"
    "       filter-check --list | --help | --version\n";

// The child's answer, a line the parent picks out of whatever the module
// itself may have printed.
constexpr const char* kVerdictMark = "filter-check-verdict\t";

struct Options {
    bool json = false;
    bool list = false;
    bool help = false;
    bool version = false;
    double timeoutSeconds = 20.0;
    std::vector<std::string> modules;
    std::string childCheck;  // set in a child: the check it runs
};

struct Row {
    std::string name;
    Verdict verdict;
};

const char* OutcomeText(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass: return "PASS";
        case Outcome::Warn: return "WARN";
        case Outcome::Fail: return "FAIL";
    }
    return "FAIL";
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--json") {
            options.json = true;
        } else if (argument == "--list") {
            options.list = true;
        } else if (argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            options.timeoutSeconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(options.timeoutSeconds > 0)) {
                return false;
            }
        } else if (argument == "--run-check" && i + 1 < argc) {
            options.childCheck = argv[++i];
        } else if (!argument.empty() && argument[0] == '-') {
            return false;
        } else {
            options.modules.push_back(argument);
        }
    }
    return options.help || options.version || options.list || !options.modules.empty();
}

#if defined(_WIN32)
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

// The child's side: run one check, print its verdict, and end without exit
// handlers, so that a leak detector or a module's own finalisers cannot turn
// a verdict the check reached into something else.
[[noreturn]] void RunCheckHere(const Check& check, const std::string& modulePath) {
#if defined(_WIN32)
    // A crash ends the child with its exception code, without an error box
    // or a debugger waiting for someone.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndWithExceptionCode);
#endif
    Verdict verdict{Outcome::Fail, ""};
    try {
        verdict = check.run(modulePath);
    } catch (const std::exception& error) {
        verdict = {Outcome::Fail, error.what()};
    }
    std::printf("\n%s%s\t%s\n", kVerdictMark, OutcomeText(verdict.outcome), verdict.reason.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

Verdict VerdictFromChild(const Check& check, const ChildResult& child, double timeoutSeconds) {
    using Ending = ChildResult::Ending;
    switch (child.ending) {
        case Ending::TimedOut:
            return {Outcome::Fail, "no answer within " + std::to_string(static_cast<int>(timeoutSeconds)) +
                                       " s: the module hangs or is far too slow"};
        case Ending::Crashed:
            return {Outcome::Fail, std::string(check.crashMeaning) + " (" + child.endedBy + ")"};
        case Ending::CouldNotStart:
            return {Outcome::Fail, "the check did not start: " + child.endedBy};
        case Ending::Exited:
            break;
    }
    const std::size_t mark = child.output.rfind(kVerdictMark);
    if (child.exitStatus != 0 || mark == std::string::npos) {
        return {Outcome::Fail, std::string(check.crashMeaning) + " (ended with status " +
                                   std::to_string(child.exitStatus) + " before its verdict)"};
    }
    const std::string answer = child.output.substr(mark + std::string(kVerdictMark).size());
    const std::size_t tab = answer.find('\t');
    const std::size_t end = answer.find_first_of("\r\n", tab);
    const std::string outcome = answer.substr(0, tab);
    const std::string reason = tab == std::string::npos ? "" : answer.substr(tab + 1, end - tab - 1);
    if (outcome == "PASS") {
        return {Outcome::Pass, reason};
    }
    return {outcome == "WARN" ? Outcome::Warn : Outcome::Fail, reason};
}

std::vector<Row> CheckModule(const std::string& self, const std::string& modulePath, double timeoutSeconds) {
    // The first check is "load"; when it fails, the others cannot run.
    std::vector<Row> rows;
    for (const Check& check : AllChecks()) {
        if (!rows.empty() && rows.front().verdict.outcome == Outcome::Fail) {
            rows.push_back({check.name, {Outcome::Fail, "not run: the module does not load"}});
            continue;
        }
        const ChildResult child = RunChild(self, {"--run-check", check.name, modulePath}, timeoutSeconds);
        rows.push_back({check.name, VerdictFromChild(check, child, timeoutSeconds)});
    }
    return rows;
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

void PrintText(const std::string& modulePath, const std::vector<Row>& rows) {
    int counts[3] = {0, 0, 0};
    std::printf("%s\n", modulePath.c_str());
    for (const Row& row : rows) {
        ++counts[static_cast<int>(row.verdict.outcome)];
        std::printf("  %s  %-20s %s\n", OutcomeText(row.verdict.outcome), row.name.c_str(), row.verdict.reason.c_str());
    }
    std::printf("  %zu checks: %d PASS, %d WARN, %d FAIL\n", rows.size(), counts[0], counts[1], counts[2]);
}

void PrintJson(const std::vector<std::pair<std::string, std::vector<Row>>>& results) {
    std::printf("{\"modules\": [");
    for (std::size_t m = 0; m < results.size(); ++m) {
        std::printf("%s\n  {\"path\": %s, \"checks\": [", m > 0 ? "," : "", JsonString(results[m].first).c_str());
        const std::vector<Row>& rows = results[m].second;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::printf("%s\n    {\"name\": %s, \"result\": \"%s\", \"reason\": %s}", r > 0 ? "," : "",
                        JsonString(rows[r].name).c_str(), OutcomeText(rows[r].verdict.outcome),
                        JsonString(rows[r].verdict.reason).c_str());
        }
        std::printf("\n  ]}");
    }
    std::printf("\n]}\n");
}

int Run(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!options.childCheck.empty()) {
        const Check* check = FindCheck(options.childCheck);
        if (check == nullptr || options.modules.size() != 1) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        RunCheckHere(*check, options.modules.front());
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        std::puts("Loads each filter module as a host does and prints one row per check: PASS, WARN or FAIL\n"
                  "with a reason. Exits with 0 when no check fails, 1 when one does, 2 for a usage error.");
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
    const std::string self = CurrentExecutable();
    std::vector<std::pair<std::string, std::vector<Row>>> results;
    bool anyFailure = false;
    for (const std::string& modulePath : options.modules) {
        std::vector<Row> rows = CheckModule(self, modulePath, options.timeoutSeconds);
        for (const Row& row : rows) {
            anyFailure = anyFailure || row.verdict.outcome == Outcome::Fail;
        }
        if (!options.json) {
            PrintText(modulePath, rows);
        }
        results.emplace_back(modulePath, std::move(rows));
    }
    if (options.json) {
        PrintJson(results);
    }
    return anyFailure ? 1 : 0;
}

}  // namespace
}  // namespace filter_check

int main(int argc, char** argv) {
    return filter_check::Run(argc, argv);
}
