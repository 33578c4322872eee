// A test with a folder of its own: made empty before each test, removed with
// everything in it afterwards, whatever permissions the test left on it.
#ifndef TESTS_SUPPORT_SCRATCH_FOLDER_TEST_H
#define TESTS_SUPPORT_SCRATCH_FOLDER_TEST_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "program_runs.h"

namespace test_support {

class ScratchFolderTest : public testing::Test {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::path(testing::TempDir()) / "scratch_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path Path(const std::string& name) const { return folder / name; }

    // Writes `bytes` to the file `name` in the folder; its path.
    std::string Write(const std::string& name, const Bytes& bytes) const {
        WriteBytes(Path(name), bytes);
        return Path(name).string();
    }

    // The names of the entries of the folder `where`, sorted.
    static std::vector<std::string> Listing(const std::filesystem::path& where) {
        std::vector<std::string> names;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(where)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path folder;
};

}  // namespace test_support

#endif
