#include "process/fake_clock.hpp"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <set>

namespace halyx {

namespace {

using Nanos = std::chrono::nanoseconds;

class ManualClock final : public Clock {
public:
    TimePoint steadyNow() const override {
        return TimePoint(Nanos(steady_.load(std::memory_order_acquire)));
    }
    WallTime wallNow() const override {
        return WallTime(std::chrono::duration_cast<WallClock::duration>(
            Nanos(wall_.load(std::memory_order_acquire))));
    }
    std::optional<Nanos> realWaitUntil(TimePoint deadline) const override {
        if (deadline <= steadyNow()) {
            return Nanos::zero();
        }
        return std::nullopt;  // only advance() brings it
    }
    void deadlineArmed(TimePoint deadline) override {
        {
            std::lock_guard lock(armedMutex_);
            armed_.insert(deadline);
        }
        armedChanged_.notify_all();
    }

    void reset(TimePoint steady, WallTime wall) {
        steady_.store(steady.time_since_epoch().count(), std::memory_order_release);
        wall_.store(std::chrono::duration_cast<Nanos>(wall.time_since_epoch()).count(),
                    std::memory_order_release);
        std::lock_guard lock(armedMutex_);
        armed_.clear();
    }
    void advance(Nanos by) {
        steady_.fetch_add(by.count(), std::memory_order_acq_rel);
        wall_.fetch_add(by.count(), std::memory_order_acq_rel);
        {
            // What has come due is no longer awaited.
            std::lock_guard lock(armedMutex_);
            armed_.erase(armed_.begin(), armed_.upper_bound(steadyNow()));
        }
        announceClockMove();
    }
    void setWall(WallTime wall) {
        wall_.store(std::chrono::duration_cast<Nanos>(wall.time_since_epoch()).count(),
                    std::memory_order_release);
        announceClockMove();
    }
    bool awaitDeadline(TimePoint deadline, Nanos limit) {
        std::unique_lock lock(armedMutex_);
        return armedChanged_.wait_for(lock, limit, [&] { return armed_.count(deadline) > 0; });
    }

private:
    std::atomic<int64_t> steady_{0};
    std::atomic<int64_t> wall_{0};
    std::mutex armedMutex_;
    std::condition_variable armedChanged_;
    std::multiset<TimePoint> armed_;
};

// Never destroyed: a pool thread may read the clock after a test has ended.
ManualClock& manualClock() {
    static auto* clock = new ManualClock();
    return *clock;
}

std::atomic<bool> fakeInstalled{false};

}  // namespace

FakeClock::FakeClock() : FakeClock(WallClock::now()) {}

FakeClock::FakeClock(WallTime wallStart) {
    [[maybe_unused]] bool wasInstalled = fakeInstalled.exchange(true);
    assert(!wasInstalled && "one FakeClock at a time");
    manualClock().reset(SteadyClock::now(), wallStart);
    installProcessClock(&manualClock());
}

FakeClock::~FakeClock() {
    installProcessClock(nullptr);
    fakeInstalled.store(false);
}

TimePoint FakeClock::steadyNow() const {
    return manualClock().steadyNow();
}

WallTime FakeClock::wallNow() const {
    return manualClock().wallNow();
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    manualClock().advance(by);
}

void FakeClock::setWallTime(WallTime wall) {
    manualClock().setWall(wall);
}

bool FakeClock::awaitDeadline(TimePoint deadline, std::chrono::nanoseconds limit) const {
    return manualClock().awaitDeadline(deadline, limit);
}

}  // namespace halyx
