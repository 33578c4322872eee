// The bad inputs and outputs that every build of filter-host must refuse the
// same way: exit status 1, a message naming the file, nothing written,
// removed or changed. The Linux command-line tests run the Linux program over
// them, the Wine checks the Windows program.
#ifndef TESTS_SUPPORT_BAD_RUNS_H
#define TESTS_SUPPORT_BAD_RUNS_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// Where a bad run makes its files, and the files it names as modules: a text
// file, a module without CreateInstance and one whose CreateInstance returns
// null.
struct BadRunPlace {
    std::filesystem::path folder;
    std::string textFile;
    std::string noFactoryModule;
    std::string nullFactoryModule;
};

struct BadRun {
    const char* name;
    // Makes the files and returns the arguments, with `named` set to the path
    // the message must mention.
    std::function<std::vector<std::string>(const BadRunPlace& place, std::string& named)> prepare;
    // What the message must also say, where it can say what to do.
    std::string advice = "";
};

std::vector<BadRun> BadRuns();

// The signature and header chunk of a PNG of `width` x `height`, and
// nothing after it.
std::vector<std::uint8_t> PngHeaderOnly(std::uint32_t width, std::uint32_t height);

}  // namespace test_support

#endif
