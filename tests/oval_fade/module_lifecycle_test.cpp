// The module's whole lifecycle through the platform loader, many times over:
// load, create, list, apply, end the objects in an order unlike their
// creation, unload. ctest also runs it under valgrind's memcheck, which fails
// it on any invalid access or leaked block, wherever the module's memory comes
// from.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "filter_host/filter_module.h"
#include "test_image.h"

namespace {

using filter_host::FilterHandle;
using filter_host::FilterModule;
using test_support::FirstDifference;
using test_support::ReferenceResult;
using test_support::TestImage;

constexpr int kLoads = 5;
constexpr int kObjectsPerLoad = 200;

TEST(ModuleLifecycle, ManyObjectsOverRepeatedLoads) {
    std::mt19937 random(13);
    TestImage source(13, 9);
    source.FillRandom(random);
    const TestImage expected = ReferenceResult(source, TestImage(source.width, source.height));

    for (int load = 0; load < kLoads; ++load) {
        const FilterModule module = FilterModule::Open(OVAL_FADE_MODULE_PATH);
        std::vector<FilterHandle> filters;
        for (int i = 0; i < kObjectsPerLoad; ++i) {
            filters.push_back(module.CreateFilter());
            FilterBase& filter = *filters.back();
            // Every other object is ended without its list ever being built.
            if (i % 2 == 0) {
                const char* list = filter.GetFilterIdList();
                ASSERT_NE(list, nullptr);
                EXPECT_STREQ(list, "CNTS;");
                EXPECT_EQ(filter.GetFilterIdList(), list);
            }
            TestImage destination(source.width, source.height);
            EXPECT_EQ(filter.Apply(source.width, source.height, source.bytes.data(), destination.bytes.data(), 0), 1);
            ASSERT_EQ(FirstDifference(expected, destination.bytes), "") << "object " << i;
        }
        std::shuffle(filters.begin(), filters.end(), random);
        filters.clear();
    }
}

// A handle outlives the module object it came from: the module stays loaded
// until the last filter is ended.
TEST(ModuleLifecycle, FilterOutlivesItsModuleObject) {
    FilterHandle filter;
    {
        const FilterModule module = FilterModule::Open(OVAL_FADE_MODULE_PATH);
        filter = module.CreateFilter();
    }
    ASSERT_NE(filter->GetFilterIdList(), nullptr);
    EXPECT_STREQ(filter->GetFilterIdList(), "CNTS;");
    EXPECT_EQ(filter->GetFilterId(), 0x53544E43u);
}

}  // namespace
