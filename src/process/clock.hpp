// The process's one clock: a steady reading for timers and durations, a wall
// reading for dates and time stamps.
//
// Everything reads it through processClock() (or the shorthands steadyNow()
// and wallNow()). Tests install a FakeClock (process/fake_clock.hpp) for the
// whole process; whatever waits on time, the event loops and the threads that
// wait with a ClockWaiter, is woken whenever the installed clock moves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace halyx {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

class Clock {
public:
    virtual TimePoint steadyNow() const = 0;
    virtual WallTime wallNow() const = 0;
    // How long a thread may sleep in real time before the steady reading can
    // reach deadline; nullopt when only a move of the clock can bring it.
    virtual std::optional<std::chrono::nanoseconds> realWaitUntil(TimePoint deadline) const = 0;
    // Told of every deadline a loop timer or a ClockWaiter starts waiting for.
    virtual void deadlineArmed(TimePoint /*deadline*/) {}

protected:
    // Never deleted through this type; the system's clock stays trivially
    // destructible, so it is valid from the first static initialiser to exit.
    ~Clock() = default;
};

namespace clock_detail {
Clock* installed();
}  // namespace clock_detail

// The installed clock: the system's, unless a test installed its own.
inline Clock& processClock() {
    return *clock_detail::installed();
}
inline TimePoint steadyNow() {
    return processClock().steadyNow();
}
inline WallTime wallNow() {
    return processClock().wallNow();
}

// Makes clock the process's clock (nullptr: the system's again) and wakes
// every waiter so that it reads the new time. The caller keeps clock alive
// while it is installed and while readers may still be inside it.
void installProcessClock(Clock* clock);

// Whoever waits on the clock's time subscribes to be told when it moves (a
// new clock installed, a fake clock advanced). The callback runs on the
// thread that moved the clock and must not block.
using ClockMoveId = uint64_t;
ClockMoveId subscribeToClockMoves(std::function<void()> onMove);
// After this returns the callback never runs again.
void unsubscribeFromClockMoves(ClockMoveId id);
// Runs every subscribed callback (a clock that has just moved calls this).
void announceClockMove();

// A wait for a steady time or an event, for threads that are not event loops
// (a loop arms a timer instead). notify() from any thread ends the current
// wait, or the next one when nobody waits yet.
class ClockWaiter {
public:
    enum class End { deadline, notified };

    ClockWaiter();
    ~ClockWaiter();
    ClockWaiter(const ClockWaiter&) = delete;
    ClockWaiter& operator=(const ClockWaiter&) = delete;

    End waitUntil(TimePoint deadline);
    End waitFor(std::chrono::nanoseconds delay) { return waitUntil(steadyNow() + delay); }
    void notify();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool notified_ = false;
    bool moved_ = false;
    ClockMoveId subscription_ = 0;
};

}  // namespace halyx
