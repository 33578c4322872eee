// filter-host under limits set on the process itself (ulimit -v): a batch
// takes the limit into its bound on files at once, and every file that
// fits alone is faded. Sanitizer builds reserve terabytes of address space
// for their shadow memory and cannot run under such a limit; they are
// not built with this file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "png_codec.h"
#include "program_runs.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::ShellQuoted;

RunResult RunFilterHost(const std::vector<std::string>& arguments, const std::string& limits, const fs::path& scratch) {
    std::string command = (limits.empty() ? "" : limits + "; exec ") + ShellQuoted(FILTER_HOST_PATH);
    for (const std::string& argument : arguments) {
        command += " " + ShellQuoted(argument);
    }
    return test_support::RunInShell(command, scratch);
}

// Six files that each fit in 160 MB of address space alone, and not six at
// once beside the threads' own reservations.
TEST(ProcessLimits, ABatchUnderAnAddressSpaceLimitFadesEveryFileThatFitsAlone) {
    std::string pattern = (fs::path(testing::TempDir()) / "process_limits_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const std::string limit = "ulimit -v 160000";
    std::vector<std::string> inputs;
    filter_host::PngWriteOptions fast;
    fast.compressionLevel = 1;
    for (int i = 0; i < 6; ++i) {
        const fs::path input = folder / ("in" + std::to_string(i) + ".png");
        test_support::WriteBytes(input, filter_host::EncodePng(test_support::RandomPicture(2000, 1500, 50u + static_cast<std::uint32_t>(i)), fast));
        inputs.push_back(input.string());
        const RunResult alone =
            RunFilterHost({"--threads", "6", input.string(), (folder / ("alone" + std::to_string(i) + ".png")).string()},
                          limit, folder);
        ASSERT_EQ(alone.exitCode, 0) << "fits alone: " << alone.err;
    }
    // By default the limit bounds the files at once; with -j 6 they are
    // admitted as memory allows, and one that runs out beside others is
    // tried again alone.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--threads", "6"}, std::vector<std::string>{"--threads", "6", "-j", "6"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        std::vector<std::string> arguments = options;
        arguments.push_back("-o");
        arguments.push_back((folder / "out").string());
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        fs::remove_all(folder / "out");
        fs::create_directory(folder / "out");
        const RunResult batch = RunFilterHost(arguments, limit, folder);
        EXPECT_EQ(batch.exitCode, 0) << batch.err;
        EXPECT_EQ(batch.err, "");
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(test_support::ReadBytes(folder / "out" / ("in" + std::to_string(i) + ".png")),
                      test_support::ReadBytes(folder / ("alone" + std::to_string(i) + ".png")))
                << i;
        }
    }
    fs::remove_all(folder);
}

}  // namespace
