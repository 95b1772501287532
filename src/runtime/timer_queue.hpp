// Deadlines and their callbacks, earliest first. Not thread-safe: one loop owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "process/clock.hpp"

namespace halyx {

using TimerId = uint64_t;

class TimerQueue {
public:
    // Adds a timer; ids are never reused.
    TimerId add(TimePoint deadline, std::function<void()> callback);
    // A cancelled (or fired) timer never runs; cancelling twice is harmless.
    void cancel(TimerId id);
    // The earliest live deadline, if any.
    std::optional<TimePoint> nextDeadline();
    // Runs every timer whose deadline is not after now, earliest first (ties in
    // the order added). Timers added by callbacks run only if already due.
    size_t runDue(TimePoint now);
    size_t size() const { return callbacks_.size(); }

private:
    struct Entry {
        TimePoint deadline;
        TimerId id;
        bool operator>(const Entry& other) const {
            return deadline != other.deadline ? deadline > other.deadline : id > other.id;
        }
    };
    void dropCancelledHead();

    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
    std::unordered_map<TimerId, std::function<void()>> callbacks_;
    TimerId nextId_ = 1;
};

}  // namespace halyx
