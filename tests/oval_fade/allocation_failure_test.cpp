// Out of memory: the allocations the module makes are made to fail here.
// This executable is linked with --wrap for malloc and the non-throwing
// operator new, so the module's calls land in the wrappers below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "oval_fade_filter.h"

extern "C" FilterBase* CreateInstance();

namespace {

// How many of the following allocations of this thread fail.
thread_local int failingAllocations = 0;

bool ThisAllocationFails() {
    if (failingAllocations > 0) {
        --failingAllocations;
        return true;
    }
    return false;
}

}  // namespace

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) {
    return ThisAllocationFails() ? nullptr : __real_malloc(size);
}

extern "C" void* __real__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept;
extern "C" void* __wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept {
    return ThisAllocationFails() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}

namespace {

TEST(AllocationFailure, CreateInstanceReturnsNull) {
    failingAllocations = 1;
    EXPECT_EQ(CreateInstance(), nullptr);
    EXPECT_EQ(failingAllocations, 0) << "the factory did not allocate through the wrapped operator new";

    FilterBase* filter = CreateInstance();
    ASSERT_NE(filter, nullptr);
    delete filter;
}

TEST(AllocationFailure, IdListTextIsNullThenBuiltOnRetry) {
    OvalFadeFilter filter;
    failingAllocations = 1;
    EXPECT_EQ(filter.GetFilterIdList(), nullptr);
    EXPECT_EQ(failingAllocations, 0) << "the text was not allocated through the wrapped malloc";

    const char* list = filter.GetFilterIdList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "CNTS;");
    EXPECT_EQ(filter.GetFilterIdList(), list);
}

}  // namespace
