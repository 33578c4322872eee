// The built module loaded through the platform loader and driven only through
// the public headers, exactly as a host does.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "filter_host/filter_module.h"
#include "test_image.h"

namespace {

using filter_host::FilterHandle;
using filter_host::FilterModule;
using filter_host::ModuleError;

// Opens the module under test for most of the cases below, which create filters from it and check
// their IDs, memory layout, separator search and pixels against the reference. The remaining cases
// check how opening a module or creating a filter fails. Where a test holds both, the handle is
// declared after the module, so the filter object ends before the module that made it.
FilterModule OpenOvalFade() {
    return FilterModule::Open(OVAL_FADE_MODULE_PATH);
}

// The object's data as the layout promises it: after the table pointer, two
// 32-bit words and then the pointer to the ID-list text.
struct ObjectData {
    std::int32_t firstWord;
    std::int32_t secondWord;
    const char* filterIdList;
};

// Copies from fixed offsets instead of casting to ObjectData, which has no table pointer at its
// front. With 8-byte pointers the words are read at offsets 8 and 12 and the text pointer at 16.
ObjectData ReadObjectData(const FilterBase* filter) {
    ObjectData data{};
    const auto* bytes = reinterpret_cast<const unsigned char*>(filter) + sizeof(void*);
    std::memcpy(&data.firstWord, bytes, 4);
    std::memcpy(&data.secondWord, bytes + 4, 4);
    std::memcpy(&data.filterIdList, bytes + 8, sizeof(void*));
    return data;
}

TEST(ModuleContract, EachCreateInstanceGivesANewObjectWithTheOvalFadeId) {
    const FilterModule module = OpenOvalFade();
    const FilterHandle first = module.CreateFilter();
    const FilterHandle second = module.CreateFilter();
    // Both handles are still held here, so equal addresses could not come from memory being
    // reused.
    EXPECT_NE(first.get(), second.get());
    // Read from the lowest byte up, 43 4E 54 53 are the characters C, N, T, S, the same ID that
    // the list text spells.
    EXPECT_EQ(first->GetFilterId(), 0x53544E43u);
    EXPECT_EQ(second->GetFilterId(), 0x53544E43u);
}

TEST(ModuleContract, ObjectDataStartsZeroed) {
    const FilterModule module = OpenOvalFade();
    const FilterHandle filter = module.CreateFilter();
    // Read before any call to GetFilterIdList, which sets the text pointer.
    const ObjectData data = ReadObjectData(filter.get());
    EXPECT_EQ(data.firstWord, 0);
    EXPECT_EQ(data.secondWord, 0);
    EXPECT_EQ(data.filterIdList, nullptr);
}

TEST(ModuleContract, IdListTextIsBuiltOnceAndKept) {
    const FilterModule module = OpenOvalFade();
    const FilterHandle filter = module.CreateFilter();
    const char* list = filter->GetFilterIdList();
    ASSERT_NE(list, nullptr);
    // Six bytes take in the terminating null, so longer text that starts with the same entry
    // fails.
    EXPECT_EQ(std::memcmp(list, "CNTS;", 6), 0);
    EXPECT_EQ(filter->GetFilterIdList(), list);
    EXPECT_EQ(ReadObjectData(filter.get()).filterIdList, list);
    EXPECT_EQ(filter->FindNextSeparator(list), nullptr) << "the module's list holds one entry";
}

TEST(ModuleContract, ObjectsAreIndependent) {
    const FilterModule module = OpenOvalFade();
    FilterHandle first = module.CreateFilter();
    const FilterHandle second = module.CreateFilter();
    ASSERT_NE(first->GetFilterIdList(), nullptr);
    // The first object has built its list by now; a pointer shared between objects would show up
    // here as non-null.
    EXPECT_EQ(ReadObjectData(second.get()).filterIdList, nullptr);

    // Ending the first object before the second builds its list shows that the second does not
    // depend on the first one's data.
    first.reset();
    const char* list = second->GetFilterIdList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "CNTS;");
    EXPECT_EQ(second->GetFilterId(), 0x53544E43u);
}

TEST(ModuleContract, FindNextSeparator) {
    const FilterModule module = OpenOvalFade();
    const FilterHandle filter = module.CreateFilter();
    struct Case {
        const char* text;
        int expectedIndex;  // -1: null
    };
    // A separator counts only when text follows it. "ABCD;EFGH;" gives 4, while the closing one in
    // "CNTS;" gives null; in ";;" the second character is enough to make the first count.
    for (const Case& c : std::vector<Case>{{"CNTS;", -1},
                                           {"ABCD;EFGH;", 4},
                                           {"AB;CD;EF;", 2},
                                           {"CNTS", -1},
                                           {"", -1},
                                           {";", -1},
                                           {";x", 0},
                                           {";;", 0},
                                           {";ABCD;", 0}}) {
        SCOPED_TRACE(c.text);
        const char* found = filter->FindNextSeparator(c.text);
        if (c.expectedIndex < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            // Compares addresses, so the result must point into the caller's own text.
            EXPECT_EQ(found, c.text + c.expectedIndex);
        }
    }
    EXPECT_EQ(filter->FindNextSeparator(nullptr), nullptr);
}

TEST(ModuleContract, ApplyMatchesTheReference) {
    const FilterModule module = OpenOvalFade();
    const FilterHandle filter = module.CreateFilter();
    // The fixed seed starts the same random sequence on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (auto [width, height] :
         std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 1}, {2, 2}, {4, 4}, {9, 9}, {640, 480}, {17, 301}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        test_support::TestImage source(width, height);
        source.FillRandom(random);
        test_support::TestImage destination(width, height);
        // Worked out before Apply runs, because the reference also takes the destination's
        // contents, which Apply then overwrites.
        const test_support::TestImage expected = test_support::ReferenceResult(source, destination);
        EXPECT_EQ(filter->Apply(width, height, source.bytes.data(), destination.bytes.data(), 0), 1);
        EXPECT_EQ(test_support::FirstDifference(expected, destination.bytes), "");

        // The source serves as both input and output here, so the expected picture must be taken
        // before the call changes it.
        const test_support::TestImage expectedInPlace = test_support::ReferenceResult(source, source);
        EXPECT_EQ(filter->Apply(width, height, source.bytes.data(), source.bytes.data(), 0), 1);
        EXPECT_EQ(test_support::FirstDifference(expectedInPlace, source.bytes), "");
    }
}

// Passes only if Open throws a ModuleError whose message holds both the path and the reason. An
// exception of another type is not caught here and fails the calling test.
void ExpectOpenFails(const std::string& path, const std::string& reason) {
    try {
        FilterModule::Open(path);
        ADD_FAILURE() << "opened " << path;
    } catch (const ModuleError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
}

TEST(ModuleLoader, ReportsModulesItCannotUse) {
    ExpectOpenFails("/nonexistent/oval_fade.so", "cannot load module");
    ExpectOpenFails(TEXT_FILE_PATH, "cannot load module");
    // This file does load, so the failure comes from the later step of looking up the factory.
    ExpectOpenFails(NO_FACTORY_MODULE_PATH, "does not export CreateInstance");
}

TEST(ModuleLoader, ReportsAFactoryThatReturnsNull) {
    // Opening stays outside the try block: a factory that returns null is noticed only when it is
    // called, and an error from Open must not pass for the expected one.
    const FilterModule module = FilterModule::Open(NULL_FACTORY_MODULE_PATH);
    try {
        module.CreateFilter();
        ADD_FAILURE() << "created a filter";
    } catch (const ModuleError& error) {
        EXPECT_NE(std::string(error.what()).find(NULL_FACTORY_MODULE_PATH), std::string::npos) << error.what();
    }
}

// The platform loader would find a system library by its name alone; a
// module argument is a file, so the name alone is one in the current folder.
TEST(ModuleLoader, ANameWithoutAFolderIsAFileInTheCurrentFolder) {
#if defined(_WIN32)
    ExpectOpenFails("kernel32.dll", "cannot load module");
#else
    ExpectOpenFails("libc.so.6", "cannot load module");
#endif
    const std::filesystem::path module(OVAL_FADE_MODULE_PATH);
    // The current folder belongs to the whole process, so it is saved here and put back at the end
    // for the tests that follow.
    const std::filesystem::path startedIn = std::filesystem::current_path();
    std::filesystem::current_path(module.parent_path());
    try {
        // Only the file name is passed, so this succeeds only if the name is looked up in the
        // folder just entered.
        const FilterModule opened = FilterModule::Open(module.filename().string());
        EXPECT_EQ(opened.CreateFilter()->GetFilterId(), 0x53544E43u);
    } catch (const ModuleError& error) {
        // Catching the error here lets the test go on to restore the folder.
        ADD_FAILURE() << error.what();
    }
    std::filesystem::current_path(startedIn);
}

}  // namespace
