// A clock that moves only when a test moves it, installed as the process's
// clock while the FakeClock lives (one at a time).
//
// Advancing it wakes every event loop and every ClockWaiter, so whatever has
// come due runs at once: tests move time instead of sleeping. The readings
// start at the real ones of the moment it is installed.
#pragma once

#include <chrono>

#include "process/clock.hpp"

namespace halyx {

class FakeClock {
public:
    FakeClock();
    explicit FakeClock(WallTime wallStart);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    TimePoint steadyNow() const;
    WallTime wallNow() const;

    // Moves both readings on.
    void advance(std::chrono::nanoseconds by);
    // Moves the wall reading alone, as a step of the system's clock would.
    void setWallTime(WallTime wall);

    // Waits in real time, up to limit, until a loop timer or a ClockWaiter
    // waits for exactly this steady time; true once one does. A test calls it
    // before it advances, so that the wait it means to end has begun.
    bool awaitDeadline(TimePoint deadline,
                       std::chrono::nanoseconds limit = std::chrono::seconds(10)) const;
};

}  // namespace halyx
