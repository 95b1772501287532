// Running event loops on the fake process clock: timers fire when the clock
// is moved, on every loop, and never before their time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "process/fake_clock.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/loop_set.hpp"
#include "support/loop_settle.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;

using test::settleLoop;

void runOn(EventLoop& loop, std::function<void()> command) {
    std::promise<void> ran;
    loop.post([&] {
        command();
        ran.set_value();
    });
    ran.get_future().wait();
}

TEST(LoopsOnTheFakeClock, AnAdvanceWakesEveryLoopAndFiresExactlyWhatHasComeDue) {
    FakeClock clock;
    LoopSet loops(3);
    loops.start();
    TimePoint start = clock.steadyNow();
    std::atomic<int> early{0}, late{0};
    for (size_t i = 0; i < loops.size(); ++i) {
        runOn(loops.at(i), [&, i] {
            loops.at(i).addTimerAfter(50ms, [&] { ++early; });
            loops.at(i).addTimerAfter(100ms, [&] { ++late; });
        });
    }
    ASSERT_TRUE(clock.awaitDeadline(start + 100ms));
    clock.advance(50ms);
    for (size_t i = 0; i < loops.size(); ++i) {
        settleLoop(loops.at(i));
    }
    EXPECT_EQ(early.load(), 3);
    EXPECT_EQ(late.load(), 0);
    clock.advance(50ms);
    for (size_t i = 0; i < loops.size(); ++i) {
        settleLoop(loops.at(i));
    }
    EXPECT_EQ(late.load(), 3);
    loops.stop();
}

TEST(LoopsOnTheFakeClock, ATimerAwaitedInRealTimeNeverFiresWhileTheClockStands) {
    FakeClock clock;
    EventLoop loop("still");
    loop.start();
    std::atomic<bool> fired{false};
    runOn(loop, [&] { loop.addTimerAfter(1ns, [&] { fired = true; }); });
    ASSERT_TRUE(clock.awaitDeadline(clock.steadyNow() + 1ns));
    // The loop waits for the clock, not for its epoll's timeout.
    settleLoop(loop);
    settleLoop(loop);
    EXPECT_FALSE(fired.load());
    clock.advance(1ns);
    settleLoop(loop);
    EXPECT_TRUE(fired.load());
    loop.stop();
    loop.join();
}

TEST(LoopsOnTheFakeClock, ALoopAsleepOnTheSystemClockFollowsAFakeClockInstalledLater) {
    EventLoop loop("before");
    loop.start();
    std::promise<void> fired;
    TimePoint deadline = SteadyClock::now() + 1h;
    runOn(loop, [&] { loop.addTimer(deadline, [&] { fired.set_value(); }); });
    FakeClock clock;
    clock.advance(deadline - clock.steadyNow());
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    loop.stop();
    loop.join();
}

}  // namespace
}  // namespace halyx
