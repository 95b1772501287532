#include "runtime/timer_queue.hpp"

namespace halyx {

TimerId TimerQueue::add(TimePoint deadline, std::function<void()> callback) {
    TimerId id = nextId_++;
    callbacks_.emplace(id, std::move(callback));
    heap_.push(Entry{deadline, id});
    return id;
}

void TimerQueue::cancel(TimerId id) {
    callbacks_.erase(id);
}

void TimerQueue::dropCancelledHead() {
    while (!heap_.empty() && callbacks_.find(heap_.top().id) == callbacks_.end()) {
        heap_.pop();
    }
}

std::optional<TimePoint> TimerQueue::nextDeadline() {
    dropCancelledHead();
    if (heap_.empty()) {
        return std::nullopt;
    }
    return heap_.top().deadline;
}

size_t TimerQueue::runDue(TimePoint now) {
    size_t ran = 0;
    for (;;) {
        dropCancelledHead();
        if (heap_.empty() || heap_.top().deadline > now) {
            return ran;
        }
        Entry entry = heap_.top();
        heap_.pop();
        auto it = callbacks_.find(entry.id);
        std::function<void()> callback = std::move(it->second);
        callbacks_.erase(it);
        callback();
        ++ran;
    }
}

}  // namespace halyx
