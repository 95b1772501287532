/*
 * Keeps a count under a mutex and wakes waiters only on the step from one to zero.
 */
#include "logging/logging_wg.hpp"

namespace halyx {

WaitGroup& loggingWg = *new WaitGroup();

void waitGroupAdd(WaitGroup& group) {
    std::lock_guard lock(group.mutex);
    ++group.count;
}

void waitGroupDone(WaitGroup& group) {
    std::lock_guard lock(group.mutex);
    if (group.count == 0) {
        return;
    }
    if (--group.count == 0) {
        group.reachedZero.notify_all();
    }
}

void waitGroupWait(WaitGroup& group) {
    std::unique_lock lock(group.mutex);
    // The predicate is tested before sleeping, so a zero count returns at once.
    group.reachedZero.wait(lock, [&] { return group.count == 0; });
}

int64_t waitGroupCount(WaitGroup& group) {
    std::lock_guard lock(group.mutex);
    return group.count;
}

}  // namespace halyx
