// Parallel work as the codecs see it: pieces of one picture handed to
// whoever runs them. The codecs own no threads; the program that calls them
// lends its own through a TaskRunner, or none.
#ifndef IMAGING_TASK_BATCH_H
#define IMAGING_TASK_BATCH_H

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace filter_host {

// Threads lent to a codec. Post may run `task` on another thread at any
// time, or never (a runner with no threads of its own): a TaskBatch runs
// every task nobody has taken when it is waited for.
class TaskRunner {
public:
    virtual ~TaskRunner() = default;

    // The threads that may run at once, the waiting one included.
    virtual unsigned ThreadCount() const = 0;

    virtual void Post(std::function<void()> task) = 0;
};

// Tasks whose results one thread waits for. Tasks of a batch are claimed
// once: by a runner's thread, or by the waiting thread itself when it gets
// to them first, which keeps a task that waits inside another task from
// ever waiting on work nobody runs. An exception a task throws is handed to
// the thread that waits for it. The destructor waits for every task, so that
// none outlives what it refers to.
class TaskBatch {
public:
    // `runner` may be null: every task then runs when it is waited for.
    explicit TaskBatch(TaskRunner* runner);
    ~TaskBatch();
    TaskBatch(const TaskBatch&) = delete;
    TaskBatch& operator=(const TaskBatch&) = delete;

    // Queues `work`; returns its index in this batch.
    std::size_t Add(std::function<void()> work);

    // Returns once task `index` has run, running unclaimed tasks of this batch
    // meanwhile. Rethrows what the task threw.
    void WaitFor(std::size_t index);

    // WaitFor every task, in order.
    void WaitForAll();

private:
    struct Task;

    bool RunOneUnclaimed(std::size_t from);

    TaskRunner* runner;
    std::vector<std::shared_ptr<Task>> tasks;
};

}  // namespace filter_host

#endif
