// loggingWg: the count of session logs opened and not yet closed and compressed.
//
// Any thread may raise or lower it; shutdown waits on it from a thread of its
// own (never from an event loop, since the wait blocks).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace halyx {

struct WaitGroup {
    std::mutex mutex;
    std::condition_variable reachedZero;
    int64_t count = 0;
};

void waitGroupAdd(WaitGroup& group);
// Lowers the count by one; at zero it releases every waiter. Lowering a count
// that is zero already leaves it at zero.
void waitGroupDone(WaitGroup& group);
// Blocks until the count is zero.
void waitGroupWait(WaitGroup& group);
int64_t waitGroupCount(WaitGroup& group);

// Never destroyed: compression threads may still lower it while the process ends.
extern WaitGroup& loggingWg;

}  // namespace halyx
