// filter-check's reports of a run: rows as text, as JSON, and as a JUnit XML
// file that CI systems show, each carrying the run's seed.
#ifndef CHECKER_CHECK_REPORT_H
#define CHECKER_CHECK_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "conformance_checks.h"

namespace filter_check {

struct Row {
    std::string name;
    bool skipped = false;
    Verdict verdict{Outcome::Pass, ""};
};

struct ModuleRows {
    std::string path;
    std::vector<Row> rows;
};

struct RunTotals {
    std::size_t modules = 0;
    std::size_t checks = 0;
    std::size_t passed = 0;
    std::size_t warned = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
};

RunTotals Totals(const std::vector<ModuleRows>& results);

const char* OutcomeText(Outcome outcome);

// The rows of one module, printed as it is done.
void PrintModuleText(const ModuleRows& module);
// The last line of a text report, over every module.
std::string SummaryLine(const RunTotals& totals, std::uint32_t seed);
std::string JsonReport(const std::vector<ModuleRows>& results, std::uint32_t seed);
std::string JunitReport(const std::vector<ModuleRows>& results, std::uint32_t seed);

}  // namespace filter_check

#endif
