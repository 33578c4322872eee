/*
 * Turns the rows of a run into console text, a summary line, JSON and JUnit XML, building the
 * documents by plain string concatenation. Totals is the one place where rows are counted, and the
 * formatters take their numbers from it, for the whole run or for a single module wrapped in a
 * list. The document builders pass names, paths and reasons through JsonString or XmlText, while
 * fixed words and numbers go in as they are. No state is kept between calls.
 */
#include "check_report.h"

#include <cstdio>

namespace filter_check {
namespace {

// Returns the text with its surrounding quotes, so callers must not add their own. Bytes from 0x20
// up, UTF-8 sequences included, pass through unchanged.
std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative,
        // compare below 0x20 and be escaped as a control.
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

// Text for an XML attribute or element; characters XML 1.0 cannot hold at
// all (most controls) become '?'.
std::string XmlText(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            // Input is read once and the result is never rescanned, so the ampersand of an
            // inserted entity is not escaped a second time.
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped += byte < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : c; break;
        }
    }
    return escaped;
}

// The skipped flag wins over the verdict: a skipped row still holds a verdict, Pass by default,
// which must not be reported as a result.
const char* RowResult(const Row& row) {
    return row.skipped ? "SKIP" : OutcomeText(row.verdict.outcome);
}

// The reason is escaped once and used both as an attribute and as element text, which XmlText
// allows because it escapes quotes as well as markup.
std::string TestCase(const std::string& suite, const Row& row) {
    std::string xml = "    <testcase classname=\"" + XmlText(suite) + "\" name=\"" + XmlText(row.name) + "\">";
    const std::string reason = XmlText(row.verdict.reason);
    if (row.skipped) {
        xml += "<skipped message=\"" + reason + "\"/>";
    } else if (row.verdict.outcome == Outcome::Fail) {
        xml += "<failure message=\"" + reason + "\" type=\"FAIL\">" + reason + "</failure>";
    } else {
        // JUnit has no warning; the row passes and says so in its output.
        xml += "<system-out>" + std::string(OutcomeText(row.verdict.outcome)) + ": " + reason + "</system-out>";
    }
    return xml + "</testcase>\n";
}

}  // namespace

// The returned strings are literals, so callers may keep the pointer.
const char* OutcomeText(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass: return "PASS";
        case Outcome::Warn: return "WARN";
        case Outcome::Fail: return "FAIL";
    }
    // Reached only by a value outside the enumerators; it counts as a failure, as it does in the
    // last branch of Totals.
    return "FAIL";
}

// Each row lands in exactly one of the four result counters, so checks equals passed + warned +
// failed + skipped. Modules without rows still count as modules.
RunTotals Totals(const std::vector<ModuleRows>& results) {
    RunTotals totals;
    totals.modules = results.size();
    for (const ModuleRows& module : results) {
        for (const Row& row : module.rows) {
            ++totals.checks;
            // Tested first, since a skipped row's default Pass verdict would otherwise raise the
            // passed count.
            if (row.skipped) {
                ++totals.skipped;
            } else if (row.verdict.outcome == Outcome::Pass) {
                ++totals.passed;
            } else if (row.verdict.outcome == Outcome::Warn) {
                ++totals.warned;
            } else {
                ++totals.failed;
            }
        }
    }
    return totals;
}

void PrintModuleText(const ModuleRows& module) {
    std::printf("%s\n", module.path.c_str());
    for (const Row& row : module.rows) {
        std::printf("  %s  %-20s %s\n", RowResult(row), row.name.c_str(), row.verdict.reason.c_str());
    }
    // A one-element list lets the module line use the same counting as the whole run.
    const RunTotals totals = Totals({module});
    std::printf("  %zu checks: %zu PASS, %zu WARN, %zu FAIL, %zu skipped\n", totals.checks, totals.passed,
                totals.warned, totals.failed, totals.skipped);
}

// Only failures turn the leading word to FAIL; warnings and skips do not. One module with two
// passes, a warning, a failure and a skip under seed 7 gives "FAIL: 1 module, 5 checks: 2 PASS, 1
// WARN, 1 FAIL, 1 skipped (seed 7)".
std::string SummaryLine(const RunTotals& totals, std::uint32_t seed) {
    return std::string(totals.failed > 0 ? "FAIL" : "PASS") + ": " + std::to_string(totals.modules) +
           (totals.modules == 1 ? " module, " : " modules, ") + std::to_string(totals.checks) + " checks: " +
           std::to_string(totals.passed) + " PASS, " + std::to_string(totals.warned) + " WARN, " +
           std::to_string(totals.failed) + " FAIL, " + std::to_string(totals.skipped) + " skipped (seed " +
           std::to_string(seed) + ")";
}

std::string JsonReport(const std::vector<ModuleRows>& results, std::uint32_t seed) {
    const RunTotals totals = Totals(results);
    std::string json = "{\"seed\": " + std::to_string(seed) + ", \"modules\": [";
    for (std::size_t m = 0; m < results.size(); ++m) {
        // The comma goes before every element but the first, so neither list ends in one and an
        // empty list stays valid JSON.
        json += std::string(m > 0 ? "," : "") + "\n  {\"path\": " + JsonString(results[m].path) + ", \"checks\": [";
        const std::vector<Row>& rows = results[m].rows;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // RowResult yields only fixed words, so it is quoted by hand instead of going through
            // JsonString.
            json += std::string(r > 0 ? "," : "") + "\n    {\"name\": " + JsonString(rows[r].name) +
                    ", \"result\": \"" + RowResult(rows[r]) + "\", \"reason\": " + JsonString(rows[r].verdict.reason) +
                    "}";
        }
        json += "\n  ]}";
    }
    json += "\n], \"summary\": {\"modules\": " + std::to_string(totals.modules) + ", \"checks\": " +
            std::to_string(totals.checks) + ", \"pass\": " + std::to_string(totals.passed) + ", \"warn\": " +
            std::to_string(totals.warned) + ", \"fail\": " + std::to_string(totals.failed) + ", \"skipped\": " +
            std::to_string(totals.skipped) + "}}\n";
    return json;
}

// Skipped rows are included in the tests count, and warnings appear in no attribute because
// TestCase reports them as passing cases with output.
std::string JunitReport(const std::vector<ModuleRows>& results, std::uint32_t seed) {
    const RunTotals totals = Totals(results);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"filter-check\" tests=\"" +
                      std::to_string(totals.checks) + "\" failures=\"" + std::to_string(totals.failed) +
                      "\" skipped=\"" + std::to_string(totals.skipped) + "\" errors=\"0\">\n";
    for (const ModuleRows& module : results) {
        // Suite attributes need the module's own counts; the outer element already carries those
        // of the run.
        const RunTotals own = Totals({module});
        xml += "  <testsuite name=\"" + XmlText(module.path) + "\" tests=\"" + std::to_string(own.checks) +
               "\" failures=\"" + std::to_string(own.failed) + "\" skipped=\"" + std::to_string(own.skipped) +
               "\" errors=\"0\">\n    <properties><property name=\"seed\" value=\"" + std::to_string(seed) +
               "\"/></properties>\n";
        for (const Row& row : module.rows) {
            xml += TestCase(module.path, row);
        }
        xml += "  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

}  // namespace filter_check
