// The process's event loops: one per CPU the process may run on, at least 2.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "runtime/event_loop.hpp"

namespace halyx {

class LoopSet {
public:
    explicit LoopSet(size_t count);
    ~LoopSet();

    // The first loop that cannot run, as "<loop name>: <why>", or success.
    Status ready() const;
    void start();
    void stop();
    // The next loop, round robin: each new connection lives on one loop for life.
    EventLoop& next();
    EventLoop& at(size_t index) { return *loops_[index]; }
    size_t size() const { return loops_.size(); }

private:
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::atomic<size_t> next_{0};
};

// CPUs in this process's affinity mask (so a taskset pin is honoured), at least 2.
size_t loopCountForThisProcess();

}  // namespace halyx
