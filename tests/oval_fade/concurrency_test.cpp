// Filters of the loaded module driven from many threads at once, as a host
// with a pool of workers drives them: one object shared by every thread, and
// one object for each thread. Every thread writes only its own destinations;
// the results are compared with the reference once the threads have joined.
// Under the tsan preset a data race in any operation fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter_host/filter_module.h"
#include "test_image.h"

namespace {

using filter_host::FilterHandle;
using filter_host::FilterModule;
using test_support::FirstDifference;
using test_support::ReferenceResult;
using test_support::TestImage;

constexpr int kThreads = 12;
constexpr int kPassesPerThread = 4;

// Threads start on different sizes, so that unlike work overlaps.
const std::vector<std::pair<std::int32_t, std::int32_t>> kSizes = {
    {1, 1}, {2, 2}, {3, 7}, {64, 48}, {101, 37}, {320, 240}, {5, 333}, {1, 50}};

// One Apply call: its source, the destination it writes and what came back.
struct Job {
    const TestImage* source;
    TestImage destination;
    bool inPlace;
    std::int32_t result = 0;
};

// A thread's jobs and what it saw of the ID-list text.
struct ThreadWork {
    std::vector<Job> jobs;
    std::vector<const char*> idLists;
    std::vector<const char*> separators;
    std::string listText;
};

std::vector<TestImage> MakeSources() {
    std::mt19937 random(11);
    std::vector<TestImage> sources;
    for (auto [width, height] : kSizes) {
        sources.emplace_back(width, height);
        sources.back().FillRandom(random);
    }
    return sources;
}

// Out of place, every thread reads the same source at once; in place, each
// thread has a copy of its own.
std::vector<ThreadWork> PlanWork(const std::vector<TestImage>& sources) {
    std::vector<ThreadWork> plan(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
        for (int pass = 0; pass < kPassesPerThread; ++pass) {
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const TestImage& source = sources[(i + static_cast<std::size_t>(thread)) % sources.size()];
                const bool inPlace = (pass + thread) % 2 == 1;
                plan[static_cast<std::size_t>(thread)].jobs.push_back(
                    Job{&source, inPlace ? source : TestImage(source.width, source.height), inPlace});
            }
        }
    }
    return plan;
}

void RunJob(const FilterBase& filter, Job& job) {
    const std::uint8_t* src = job.inPlace ? job.destination.bytes.data() : job.source->bytes.data();
    job.result = filter.Apply(job.source->width, job.source->height, src, job.destination.bytes.data(), 0);
}

// Reads the ID-list text between jobs, so that reads overlap other threads'
// Apply calls and reads.
void RunJobsAndReadList(FilterBase& filter, ThreadWork& work) {
    for (Job& job : work.jobs) {
        RunJob(filter, job);
        const char* list = filter.GetFilterIdList();
        work.idLists.push_back(list);
        work.separators.push_back(filter.FindNextSeparator(list));
    }
    work.listText = work.idLists.back() != nullptr ? work.idLists.back() : "";
}

// Starts one thread per piece of work, all released together once every
// thread is running, and joins them.
void RunTogether(std::vector<ThreadWork>& plan, const std::function<void(ThreadWork&)>& body) {
    std::atomic<int> notYetRunning{static_cast<int>(plan.size())};
    std::vector<std::thread> threads;
    for (ThreadWork& work : plan) {
        threads.emplace_back([&notYetRunning, &body, &work] {
            notYetRunning.fetch_sub(1);
            while (notYetRunning.load() > 0) {
                std::this_thread::yield();
            }
            body(work);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void ExpectJobsMatchTheReference(const ThreadWork& work) {
    for (const Job& job : work.jobs) {
        SCOPED_TRACE(testing::Message() << job.source->width << "x" << job.source->height
                                        << (job.inPlace ? " in place" : " out of place"));
        EXPECT_EQ(job.result, 1);
        const TestImage background = job.inPlace ? *job.source : TestImage(job.source->width, job.source->height);
        EXPECT_EQ(FirstDifference(ReferenceResult(*job.source, background), job.destination.bytes), "");
    }
}

TEST(Concurrency, ThreadsShareOneFilter) {
    const FilterModule module = FilterModule::Open(OVAL_FADE_MODULE_PATH);
    const FilterHandle filter = module.CreateFilter();
    const char* list = filter->GetFilterIdList();
    ASSERT_NE(list, nullptr);
    const std::vector<TestImage> sources = MakeSources();
    std::vector<ThreadWork> plan = PlanWork(sources);

    RunTogether(plan, [&filter](ThreadWork& work) { RunJobsAndReadList(*filter, work); });

    for (const ThreadWork& work : plan) {
        ExpectJobsMatchTheReference(work);
        for (std::size_t i = 0; i < work.idLists.size(); ++i) {
            EXPECT_EQ(work.idLists[i], list);
            EXPECT_EQ(work.separators[i], nullptr);
        }
    }
    EXPECT_STREQ(list, "CNTS;");
}

// Each thread makes its object, builds its list, applies and ends the object,
// while the others do the same.
TEST(Concurrency, EachThreadWithAFilterOfItsOwn) {
    const FilterModule module = FilterModule::Open(OVAL_FADE_MODULE_PATH);
    const std::vector<TestImage> sources = MakeSources();
    std::vector<ThreadWork> plan = PlanWork(sources);

    RunTogether(plan, [&module](ThreadWork& work) {
        const FilterHandle filter = module.CreateFilter();
        RunJobsAndReadList(*filter, work);
    });

    for (const ThreadWork& work : plan) {
        ExpectJobsMatchTheReference(work);
        EXPECT_EQ(work.listText, "CNTS;");
        for (std::size_t i = 0; i < work.idLists.size(); ++i) {
            EXPECT_EQ(work.idLists[i], work.idLists.front());
            EXPECT_EQ(work.separators[i], nullptr);
        }
    }
}

}  // namespace
