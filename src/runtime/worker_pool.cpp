#include "runtime/worker_pool.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "process/thread_registry.hpp"

namespace halyx {

WorkerPool::WorkerPool(std::string name, size_t threads, bool lowPriority)
    : name_(std::move(name)) {
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, lowPriority] { run(lowPriority); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool WorkerPool::trySubmitIdle(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (busy_ + queue_.size() >= threads_.size()) {
            return false;
        }
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

void WorkerPool::run(bool lowPriority) {
    RegisteredThread registered(name_ + " pool", "waiting for work");
    if (lowPriority) {
        // Per-thread nice value on Linux.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    }
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            markThreadActivity(ThreadState::waiting, "waiting for work");
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
        }
        markThreadActivity(ThreadState::running, "working");
        work();
        {
            std::lock_guard lock(mutex_);
            --busy_;
            if (queue_.empty() && busy_ == 0) {
                idle_.notify_all();
            }
        }
    }
}

// The pools live for the whole process and are never destroyed: the process
// ends through _exit while their threads may still run.
WorkerPool& dialResolvePool() {
    static WorkerPool* pool = new WorkerPool("dial", 4);
    return *pool;
}

WorkerPool& reverseLookupPool() {
    static WorkerPool* pool = new WorkerPool("reverse", 16);
    return *pool;
}

WorkerPool& filePool() {
    static WorkerPool* pool = new WorkerPool("file", 2);
    return *pool;
}

WorkerPool& compressionPool() {
    static WorkerPool* pool = new WorkerPool("compress", 2, true);
    return *pool;
}

}  // namespace halyx
