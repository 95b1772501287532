#include "runtime/timer_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "process/fake_clock.hpp"
#include "runtime/event_loop.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, FiresDueTimersEarliestFirstAndTiesInOrderAdded) {
    FakeClock clock;
    TimerQueue timers;
    std::vector<int> fired;
    timers.add(clock.steadyNow() + 30ms, [&] { fired.push_back(30); });
    timers.add(clock.steadyNow() + 10ms, [&] { fired.push_back(10); });
    timers.add(clock.steadyNow() + 20ms, [&] { fired.push_back(20); });
    timers.add(clock.steadyNow() + 20ms, [&] { fired.push_back(21); });
    EXPECT_EQ(timers.runDue(clock.steadyNow() + 9ms), 0u);
    EXPECT_EQ(timers.runDue(clock.steadyNow() + 20ms), 3u);
    EXPECT_EQ(fired, (std::vector<int>{10, 20, 21}));
    EXPECT_EQ(*timers.nextDeadline(), clock.steadyNow() + 30ms);
}

TEST(TimerQueue, CancelledTimersNeverRunAndDoNotHoldTheNextDeadline) {
    FakeClock clock;
    TimerQueue timers;
    bool ran = false;
    TimerId early = timers.add(clock.steadyNow() + 5ms, [&] { ran = true; });
    timers.add(clock.steadyNow() + 50ms, [] {});
    timers.cancel(early);
    timers.cancel(early);
    EXPECT_EQ(*timers.nextDeadline(), clock.steadyNow() + 50ms);
    timers.runDue(clock.steadyNow() + 10ms);
    EXPECT_FALSE(ran);
}

TEST(TimerQueue, ATimerAddedByACallbackRunsOnlyWhenDue) {
    FakeClock clock;
    TimerQueue timers;
    int runs = 0;
    timers.add(clock.steadyNow(), [&] {
        ++runs;
        timers.add(clock.steadyNow() + 50ms, [&] { ++runs; });
    });
    timers.runDue(clock.steadyNow());
    EXPECT_EQ(runs, 1);
    clock.advance(50ms);
    timers.runDue(clock.steadyNow());
    EXPECT_EQ(runs, 2);
}

TEST(EventLoopTimers, AManuallyDrivenLoopFiresTimersByTheFakeClock) {
    FakeClock clock;
    EventLoop loop("test");
    std::vector<int> fired;
    loop.addTimerAfter(100ms, [&] { fired.push_back(2); });
    loop.addTimerAfter(50ms, [&] { fired.push_back(1); });
    loop.runOnce(0);
    EXPECT_TRUE(fired.empty());
    clock.advance(50ms);
    loop.runOnce(0);
    EXPECT_EQ(fired, (std::vector<int>{1}));
    clock.advance(50ms);
    loop.runOnce(0);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace halyx
