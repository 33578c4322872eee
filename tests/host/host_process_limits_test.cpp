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

// Six files that each fit alone in the address space allowed, and not six
// at once: the limit is the least that one of them needs on one thread (in
// steps of 10 MB), with room for the stacks of six threads and 30 MB to
// spare. Threads must cost no more than their stacks: the C library's
// allocator would reserve 64 MiB of address space for each thread's own.
TEST(ProcessLimits, ABatchUnderAnAddressSpaceLimitFadesEveryFileThatFitsAlone) {
    std::string pattern = (fs::path(testing::TempDir()) / "process_limits_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    std::vector<std::string> inputs;
    filter_host::PngWriteOptions fast;
    fast.compressionLevel = 1;
    for (int i = 0; i < 6; ++i) {
        const fs::path input = folder / ("in" + std::to_string(i) + ".png");
        const auto seed = 50u + static_cast<std::uint32_t>(i);
        test_support::WriteBytes(input, filter_host::EncodePng(test_support::RandomPicture(2000, 1500, seed), fast));
        inputs.push_back(input.string());
    }
    const auto alone = [&](int i, const std::string& threads, const std::string& limits) {
        return RunFilterHost({"--threads", threads, inputs[static_cast<std::size_t>(i)],
                              (folder / ("alone" + std::to_string(i) + ".png")).string()},
                             limits, folder);
    };
    int leastKilobytes = 60000;
    while (leastKilobytes < 1000000 && alone(0, "1", "ulimit -v " + std::to_string(leastKilobytes)).exitCode != 0) {
        leastKilobytes += 10000;
    }
    constexpr int kStacksKilobytes = 6 * 8 * 1024;
    const std::string limit = "ulimit -v " + std::to_string(leastKilobytes + kStacksKilobytes + 30000);
    for (int i = 0; i < 6; ++i) {
        const RunResult run = alone(i, "6", limit);
        ASSERT_EQ(run.exitCode, 0) << "fits alone under " << limit << ": " << run.err;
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
