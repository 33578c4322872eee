// A bridge finds its module beside the code that asks, and hands the path
// back only into a buffer that holds it and its terminating zero.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter_bridge.h"

namespace {

// This program's own path, links resolved, from the system.
std::string ThisProgram() {
    char* resolved = realpath("/proc/self/exe", nullptr);
    const std::string path = resolved != nullptr ? resolved : "";
    std::free(resolved);
    return path;
}

std::string FileName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

int Anchor() {
    return 0;
}

int FindThisProgram(const std::string& name, char* path, std::size_t pathSize) {
    return FilterBridgeFindBesideOrInstalled(reinterpret_cast<const void*>(&Anchor), "no-such-folder", name.c_str(),
                                             path, pathSize);
}

TEST(BridgeLookup, APathIsHandedBackOnlyWhenItAndItsZeroFit) {
    const std::string program = ThisProgram();
    ASSERT_FALSE(program.empty());
    for (std::size_t room : {program.size() - 1, program.size(), program.size() + 1, program.size() + 2}) {
        SCOPED_TRACE(room);
        std::vector<char> buffer(room + 8, 'x');
        const int found = FindThisProgram(FileName(program), buffer.data(), room);
        const bool fits = room >= program.size() + 1;
        EXPECT_EQ(found, fits ? 1 : 0);
        if (fits) {
            EXPECT_EQ(std::string(buffer.data()), program);
        }
        // Nothing past the room given is touched.
        for (std::size_t i = room; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 'x') << "byte " << i;
        }
    }
}

TEST(BridgeLookup, AModuleInNeitherFolderIsNotFound) {
    char buffer[PATH_MAX];
    EXPECT_EQ(FindThisProgram("no-such-module.so", buffer, sizeof buffer), 0);
}

}  // namespace
