// Apply keeps its working storage on the calling thread's stack, and promises
// to need less than 64 KiB of it: each path, and the effect as a host calls
// it, runs here on a thread of just that stack, in every walk, the streamed
// one at a size that streams on its own. Past the stack lies the guard page,
// so needing more crashes the test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "fade_engine.h"
#include "fade_path_test.h"
#include "oval_fade_filter.h"
#include "test_image.h"

namespace {

using oval_fade::FadeWalk;

constexpr std::size_t kStackBytes = 64 * 1024;

template <typename Work>
#if defined(_WIN32)
DWORD WINAPI RunWork(void* work) {
#else
void* RunWork(void* work) {
#endif
    (*static_cast<Work*>(work))();
    return 0;
}

// Runs `work` to its end on a new thread of a kStackBytes stack.
template <typename Work>
void RunOnSmallStack(Work work) {
#if defined(_WIN32)
    HANDLE thread =
        CreateThread(nullptr, kStackBytes, RunWork<Work>, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStackBytes), 0);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, RunWork<Work>, &work);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
#endif
}

struct StackCase {
    std::int32_t width;
    std::int32_t height;
    FadeWalk walk;
};

// Rows of one slice and of several, the streamed walk on its own and over
// rows of several slices, and a picture that is only copied.
const StackCase kStackCases[] = {
    {640, 480, FadeWalk::RowPairs},           {9001, 401, FadeWalk::RowPairs},
    {2401, 2399, FadeWalk::StreamedBlocks},   {20001, 301, FadeWalk::StreamedBlocks},
    {5, 1001, FadeWalk::RowPairs},            {1, 7, FadeWalk::CopiedRows},
};

using StackTest = test_support::FadePathTest;

// Out of place and in place, each compared with the reference.
TEST_P(StackTest, EveryWalkRunsOnA64KiBStack) {
    std::mt19937 random(31);
    const oval_fade::FadeKernels& kernels = Kernels();
    for (const StackCase& c : kStackCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        test_support::TestImage source(c.width, c.height);
        source.FillRandom(random);
        test_support::TestImage destination(c.width, c.height);
        test_support::TestImage inPlace = source;
        FadeWalk walks[2] = {};
        RunOnSmallStack([&] {
            walks[0] = oval_fade::FadeImage(kernels, c.width, c.height, source.bytes.data(), destination.bytes.data());
            walks[1] = oval_fade::FadeImage(kernels, c.width, c.height, inPlace.bytes.data(), inPlace.bytes.data());
        });
        EXPECT_EQ(walks[0], c.walk);
        EXPECT_EQ(walks[1], c.walk);
        EXPECT_EQ(test_support::FirstDifference(test_support::ReferenceResult(source, test_support::TestImage(
                                                                                          c.width, c.height)),
                                                destination.bytes),
                  "");
        EXPECT_EQ(test_support::FirstDifference(test_support::ReferenceResult(source, source), inPlace.bytes), "");
    }
}

OVAL_FADE_TEST_EVERY_PATH(StackTest);

// Apply itself, with its choice of path.
TEST(ApplyStack, RunsOnA64KiBStack) {
    std::mt19937 random(32);
    const OvalFadeFilter filter;
    for (const StackCase& c : kStackCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        test_support::TestImage source(c.width, c.height);
        source.FillRandom(random);
        test_support::TestImage destination(c.width, c.height);
        RunOnSmallStack([&] { filter.Apply(c.width, c.height, source.bytes.data(), destination.bytes.data(), 0); });
        EXPECT_EQ(test_support::FirstDifference(test_support::ReferenceResult(source, test_support::TestImage(
                                                                                          c.width, c.height)),
                                                destination.bytes),
                  "");
    }
}

}  // namespace
