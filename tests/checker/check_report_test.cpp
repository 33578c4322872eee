// filter-check's reports carry a module's reasons, whatever bytes those
// hold, in text their readers take: JSON strings hold no raw control
// character (U+0000 to U+001F must be escaped), XML 1.0 holds none but tab,
// line feed and carriage return.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_report.h"

namespace {

using filter_check::ModuleRows;
using filter_check::Outcome;

std::vector<ModuleRows> OneRowWithReason(const std::string& reason) {
    return {{"module.so", {{"apply_result", false, {Outcome::Fail, reason}}}}};
}

// The text between the first `open` and the `close` after it.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t start = text.find(open);
    if (start == std::string::npos) {
        return "";
    }
    const std::size_t end = text.find(close, start + open.size());
    return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

TEST(CheckReport, EveryControlCharacterOfAReasonIsEscapedInJson) {
    for (int control = 1; control < 0x20; ++control) {
        SCOPED_TRACE(control);
        const std::string reason = std::string("<") + static_cast<char>(control) + ">";
        const std::string json = filter_check::JsonReport(OneRowWithReason(reason), 7);
        const std::string quoted = Between(json, "\"reason\": \"<", ">\"");
        ASSERT_FALSE(quoted.empty()) << json;
        for (char c : quoted) {
            EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << "raw in: " << quoted;
        }
    }
}

TEST(CheckReport, QuotesAndBackslashesOfAReasonAreEscapedInJson) {
    const std::string json = filter_check::JsonReport(OneRowWithReason("<\"\\>"), 7);
    EXPECT_EQ(Between(json, "\"reason\": \"<", ">\""), "\\\"\\\\");
}

TEST(CheckReport, OnlyTheControlsXmlHoldsAreLeftInJunit) {
    for (int control = 1; control < 0x20; ++control) {
        SCOPED_TRACE(control);
        const std::string reason = std::string("<") + static_cast<char>(control) + ">";
        const std::string xml = filter_check::JunitReport(OneRowWithReason(reason), 7);
        const std::string message = Between(xml, "&lt;", "&gt;");
        ASSERT_EQ(message.size(), 1u) << xml;
        const bool held = control == '\t' || control == '\n' || control == '\r';
        EXPECT_EQ(message[0], held ? static_cast<char>(control) : '?');
    }
}

}  // namespace
