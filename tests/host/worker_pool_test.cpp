// The pool every file and every segment of a file shares: each task runs
// exactly once, tasks that wait for tasks of their own never stall however
// few threads there are, and a task's exception reaches whoever waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "worker_pool.h"

namespace {

using filter_host::TaskBatch;
using filter_host::WorkerPool;

// `outer` tasks, each running `inner` tasks of its own batch on the same pool,
// as a batch of files does with the segments of each file.
std::vector<int> RunNested(WorkerPool* pool, int outer, int inner) {
    std::vector<int> runs(static_cast<std::size_t>(outer * inner), 0);
    TaskBatch files(pool);
    for (int f = 0; f < outer; ++f) {
        files.Add([pool, f, inner, &runs] {
            TaskBatch segments(pool);
            for (int s = 0; s < inner; ++s) {
                segments.Add([f, s, inner, &runs] { ++runs[static_cast<std::size_t>(f * inner + s)]; });
            }
            segments.WaitForAll();
        });
    }
    files.WaitForAll();
    return runs;
}

TEST(WorkerPool, NestedBatchesRunEveryTaskOnceWithAnyNumberOfThreads) {
    const std::vector<int> once(6 * 40, 1);
    EXPECT_EQ(RunNested(nullptr, 6, 40), once);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.ThreadCount(), threads);
        EXPECT_EQ(RunNested(&pool, 6, 40), once) << threads << " threads";
    }
}

TEST(WorkerPool, TasksRunOnSeveralThreadsAtOnce) {
    // N tasks that each wait until all N have started can only finish when
    // N threads run them together: every thread the pool starts.
    for (const int threads : {2, 4, 16}) {
        WorkerPool pool(static_cast<unsigned>(threads));
        std::atomic<int> started{0};
        TaskBatch batch(&pool);
        for (int i = 0; i < threads; ++i) {
            batch.Add([&started, threads] {
                ++started;
                while (started.load() < threads) {
                    std::this_thread::yield();
                }
            });
        }
        batch.WaitForAll();
        EXPECT_EQ(started.load(), threads);
    }
}

// A pool may go as soon as its first task is done, its threads just started.
TEST(WorkerPool, APoolGoesCleanlyWhileItsThreadsStart) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ran{0};
        {
            WorkerPool pool(32);
            TaskBatch batch(&pool);
            batch.Add([&ran] { ++ran; });
            batch.WaitForAll();
        }
        EXPECT_EQ(ran.load(), 1);
    }
}

TEST(WorkerPool, ATasksExceptionReachesItsWaiterAndTheOthersStillRun) {
    WorkerPool pool(3);
    std::atomic<int> ran{0};
    TaskBatch batch(&pool);
    for (int i = 0; i < 10; ++i) {
        batch.Add([i, &ran] {
            ++ran;
            if (i == 4) {
                throw std::runtime_error("task 4 failed");
            }
        });
    }
    for (std::size_t i = 0; i < 10; ++i) {
        if (i == 4) {
            EXPECT_THROW(batch.WaitFor(i), std::runtime_error);
        } else {
            EXPECT_NO_THROW(batch.WaitFor(i));
        }
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(WorkerPool, ABatchGivenUpLeavesNoTaskRunningAfterIt) {
    WorkerPool pool(2);
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    {
        TaskBatch batch(&pool);
        for (int i = 0; i < 50; ++i) {
            batch.Add([&running, &finished] {
                ++running;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --running;
                ++finished;
            });
        }
    }
    // The tasks that had started are done, the rest never start.
    EXPECT_EQ(running.load(), 0);
    const int done = finished.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), done);
}

// Opens `latch` when it goes out of scope, which is just before the batch
// declared ahead of it starts its destructor.
struct OpensOnDestruction {
    std::promise<void>& latch;
    ~OpensOnDestruction() { latch.set_value(); }
};

TEST(WorkerPool, ABatchsDestructorReturnsOnlyAfterItsRunningTaskEnds) {
    WorkerPool pool(2);
    std::promise<void> latch;
    std::promise<void> started;
    std::atomic<bool> ended{false};
    {
        TaskBatch batch(&pool);
        batch.Add([&latch, &started, &ended] {
            started.set_value();
            latch.get_future().wait();
            // Long beside the few microseconds a destructor that did not
            // wait would take to return.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ended = true;
        });
        started.get_future().wait();  // a pool thread has the task
        const OpensOnDestruction opener{latch};
    }
    EXPECT_TRUE(ended.load()) << "the batch was destroyed while its task still ran";
}

}  // namespace
