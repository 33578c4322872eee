// A test fixture run once for each code path of the effect: on a path this
// binary lacks, or this processor does not run, each test skips.
#ifndef TESTS_SUPPORT_FADE_PATH_TEST_H
#define TESTS_SUPPORT_FADE_PATH_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "fade_paths.h"

namespace test_support {

inline std::string PathName(oval_fade::FadePath path) {
    switch (path) {
        case oval_fade::FadePath::Portable: return "Portable";
        case oval_fade::FadePath::Sse2: return "Sse2";
        case oval_fade::FadePath::Avx2: return "Avx2";
    }
    return "Unknown";
}

class FadePathTest : public testing::TestWithParam<oval_fade::FadePath> {
protected:
    void SetUp() override {
        if (!oval_fade::IsFadePathSupported(GetParam())) {
            GTEST_SKIP() << PathName(GetParam()) << " is not built or not run by this processor";
        }
    }
    oval_fade::FadePath Path() const { return GetParam(); }
    const oval_fade::FadeKernels& Kernels() const { return *oval_fade::BuiltKernels(GetParam()); }
};

}  // namespace test_support

// Runs the tests of `suite`, a class derived from FadePathTest, on every path.
#define OVAL_FADE_TEST_EVERY_PATH(suite)                                                        \
    INSTANTIATE_TEST_SUITE_P(EveryPath, suite, testing::ValuesIn(oval_fade::kFadePaths),        \
                             [](const testing::TestParamInfo<oval_fade::FadePath>& param) {     \
                                 return test_support::PathName(param.param);                    \
                             })

#endif
