// The clock every timer of the gateway reads, injectable for tests.
#pragma once

#include <chrono>
#include <functional>

namespace halyx {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using ClockFn = std::function<TimePoint()>;

inline TimePoint steadyNow() {
    return SteadyClock::now();
}

// A clock that only moves when a test moves it.
struct FakeClock {
    TimePoint current = TimePoint{} + std::chrono::hours(1);
    TimePoint now() const { return current; }
    void advance(std::chrono::nanoseconds by) { current += by; }
    ClockFn fn() {
        return [this] { return current; };
    }
};

}  // namespace halyx
