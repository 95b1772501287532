#include "runtime/loop_set.hpp"

#include <sched.h>

#include <algorithm>
#include <string>

namespace halyx {

LoopSet::LoopSet(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<EventLoop>("loop-" + std::to_string(i)));
    }
}

LoopSet::~LoopSet() {
    stop();
}

Status LoopSet::ready() const {
    for (const auto& loop : loops_) {
        Status status = loop->ready();
        if (!status) {
            return wrapError(loop->name(), status.error());
        }
    }
    return {};
}

void LoopSet::start() {
    for (auto& loop : loops_) {
        loop->start();
    }
}

void LoopSet::stop() {
    for (auto& loop : loops_) {
        loop->stop();
    }
    for (auto& loop : loops_) {
        loop->join();
    }
}

EventLoop& LoopSet::next() {
    size_t index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return *loops_[index];
}

size_t loopCountForThisProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t count = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<size_t>(CPU_COUNT(&set));
    }
    return std::max<size_t>(count, 2);
}

}  // namespace halyx
