// Threads for blocking work, so that no event loop ever blocks. Each kind of
// work has its own pool, so one kind can never starve another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halyx {

class WorkerPool {
public:
    // lowPriority: the threads run at the lowest scheduling priority (nice 19).
    WorkerPool(std::string name, size_t threads, bool lowPriority = false);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues work; never blocks.
    void submit(std::function<void()> work);
    // Queues work only when a thread is free now; false when all are busy.
    bool trySubmitIdle(std::function<void()> work);

    // Tests: waits until the queue is empty and no work runs.
    void waitIdle();
    size_t threadCount() const { return threads_.size(); }

private:
    void run(bool lowPriority);

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The process's pools.
WorkerPool& dialResolvePool();    // forward lookups for dials (4 threads)
WorkerPool& reverseLookupPool();  // reverse lookups for banners (16 at once)
WorkerPool& filePool();           // issue/block/deny files, session log creation (2)
WorkerPool& compressionPool();    // log compression, low priority (2)

}  // namespace halyx
