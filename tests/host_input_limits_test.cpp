// filter-host against inputs and arguments made to hurt it: strict options,
// module arguments that are files, and inputs whose size, headers or
// metadata would cost memory or time out of all proportion to the file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image_files.h"
#include "image_fixtures.h"
#include "png_codec.h"
#include "program_runs.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::RunResult;
using test_support::ShellQuoted;

class HostileInputTest : public testing::Test {
public:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "hostile_input_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string Path(const std::string& name) const { return (folder / name).string(); }

    std::string Write(const std::string& name, const Bytes& bytes) const {
        test_support::WriteBytes(Path(name), bytes);
        return Path(name);
    }

    // `before` runs in the shell first (a ulimit, a cd).
    RunResult Run(const std::vector<std::string>& arguments, const std::string& before = "") const {
        std::string command = (before.empty() ? "" : before + "; exec ") + ShellQuoted(FILTER_HOST_PATH);
        for (const std::string& argument : arguments) {
            command += " " + ShellQuoted(argument);
        }
        return test_support::RunInShell(command, folder);
    }

    fs::path folder;
};

Bytes GoodPng() {
    return filter_host::EncodePng(test_support::RandomPicture(9, 7, 40));
}

TEST_F(HostileInputTest, NumbersAndValuesMustBeWrittenPlainly) {
    const std::string input = Write("in.png", GoodPng());
    const std::string output = Path("out.png");
    const std::vector<std::vector<std::string>> usages = {
        {"--module=", input, output},          {"--module", "", input, output},
        {"--threads", " 4", input, output},    {"--threads", "4 ", input, output},
        {"--threads=", input, output},         {"--threads", "+4", input, output},
        {"--quality", "+50", input, Path("out.jpg")}, {"--quality", "5e1", input, Path("out.jpg")},
        {"--png-compression", "-0", input, output},   {"-j", "+2", "-o", Path("o"), input},
        {"-j", "0x2", "-o", Path("o"), input},        {"--threads", "99999999999999999999", input, output},
    };
    for (const std::vector<std::string>& arguments : usages) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(output));
    }
}

// An output whose extension names no format is refused before anything is
// read or loaded: a module that does not exist is not even looked at.
TEST_F(HostileInputTest, AnUnknownOutputExtensionIsAUsageErrorFoundFirst) {
    const std::string input = Write("in.png", GoodPng());
    const std::vector<std::vector<std::string>> usages = {
        {input, Path("out.gif")},
        {input, Path("out")},
        {"--module", Path("no-such-module.so"), input, Path("out.tiff")},
        {"-o", Path("faded"), input, Write("other.webp", GoodPng())},
    };
    for (const std::vector<std::string>& arguments : usages) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find("unsupported output extension"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(Path("out.gif")));
        EXPECT_FALSE(fs::exists(Path("faded")));
    }
    // With --format the extension says nothing.
    const RunResult formatted = Run({"--format", "png", input, Path("out.gif")});
    EXPECT_EQ(formatted.exitCode, 0) << formatted.err;
}

// The loader's own search would find a system library by its name alone and
// miss the module beside the user.
TEST_F(HostileInputTest, AModuleNamedWithoutAFolderIsAFileInTheCurrentFolder) {
    const std::string input = Write("in.png", GoodPng());
    const fs::path module(OVAL_FADE_MODULE_PATH);
    const RunResult here = Run({"--module", module.filename().string(), input, Path("out.png")},
                               "cd " + ShellQuoted(module.parent_path().string()));
    EXPECT_EQ(here.exitCode, 0) << here.err;
    EXPECT_TRUE(fs::exists(Path("out.png")));

    const RunResult system = Run({"--module", "libc.so.6", input, Path("other.png")});
    EXPECT_EQ(system.exitCode, 1);
    EXPECT_NE(system.err.find("cannot load module './libc.so.6'"), std::string::npos) << system.err;
    const RunResult searched = Run({"--module", module.filename().string(), input, Path("other.png")},
                                   "export LD_LIBRARY_PATH=" + ShellQuoted(module.parent_path().string()));
    EXPECT_EQ(searched.exitCode, 1) << "loaded through the library path";
    EXPECT_FALSE(fs::exists(Path("other.png")));
}

}  // namespace
