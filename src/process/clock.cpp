#include "process/clock.hpp"

#include <atomic>
#include <utility>
#include <vector>

namespace halyx {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint steadyNow() const override { return SteadyClock::now(); }
    WallTime wallNow() const override { return WallClock::now(); }
    std::optional<std::chrono::nanoseconds> realWaitUntil(TimePoint deadline) const override {
        return deadline - SteadyClock::now();
    }
};

constinit SystemClock systemClock;
std::atomic<Clock*> installedClock{&systemClock};

struct MoveSubscribers {
    std::mutex mutex;
    std::vector<std::pair<ClockMoveId, std::function<void()>>> callbacks;
    ClockMoveId nextId = 1;
};

MoveSubscribers& moveSubscribers() {
    // Never destroyed: loops and waiters of static lifetime may unsubscribe late.
    static auto* subscribers = new MoveSubscribers();
    return *subscribers;
}

}  // namespace

Clock* clock_detail::installed() {
    return installedClock.load(std::memory_order_acquire);
}

void installProcessClock(Clock* clock) {
    installedClock.store(clock != nullptr ? clock : &systemClock, std::memory_order_release);
    announceClockMove();
}

ClockMoveId subscribeToClockMoves(std::function<void()> onMove) {
    MoveSubscribers& subscribers = moveSubscribers();
    std::lock_guard lock(subscribers.mutex);
    ClockMoveId id = subscribers.nextId++;
    subscribers.callbacks.emplace_back(id, std::move(onMove));
    return id;
}

void unsubscribeFromClockMoves(ClockMoveId id) {
    MoveSubscribers& subscribers = moveSubscribers();
    std::lock_guard lock(subscribers.mutex);
    std::erase_if(subscribers.callbacks, [id](const auto& entry) { return entry.first == id; });
}

void announceClockMove() {
    MoveSubscribers& subscribers = moveSubscribers();
    // Held while the callbacks run, so an unsubscribed callback never runs late.
    std::lock_guard lock(subscribers.mutex);
    for (auto& [id, callback] : subscribers.callbacks) {
        callback();
    }
}

ClockWaiter::ClockWaiter() {
    subscription_ = subscribeToClockMoves([this] {
        {
            std::lock_guard lock(mutex_);
            moved_ = true;
        }
        changed_.notify_all();
    });
}

ClockWaiter::~ClockWaiter() {
    unsubscribeFromClockMoves(subscription_);
}

ClockWaiter::End ClockWaiter::waitUntil(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    Clock* told = nullptr;
    for (;;) {
        if (notified_) {
            notified_ = false;
            return End::notified;
        }
        // Read under the lock: a move after this read wakes the wait below.
        moved_ = false;
        Clock& clock = processClock();
        if (clock.steadyNow() >= deadline) {
            return End::deadline;
        }
        if (told != &clock) {
            clock.deadlineArmed(deadline);  // also a clock installed while this wait runs
            told = &clock;
        }
        std::optional<std::chrono::nanoseconds> left = clock.realWaitUntil(deadline);
        auto woken = [this] { return notified_ || moved_; };
        if (left) {
            changed_.wait_for(lock, *left, woken);
        } else {
            changed_.wait(lock, woken);
        }
    }
}

void ClockWaiter::notify() {
    {
        std::lock_guard lock(mutex_);
        notified_ = true;
    }
    changed_.notify_all();
}

}  // namespace halyx
