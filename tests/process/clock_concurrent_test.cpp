// The process clock: the fake clock's readings, and a thread's wait on it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "process/clock.hpp"
#include "process/fake_clock.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, IsTheProcessClockWhileItLivesAndMovesOnlyWhenTold) {
    TimePoint realBefore = SteadyClock::now();
    {
        FakeClock clock;
        EXPECT_EQ(&processClock(), &processClock());
        TimePoint steady = steadyNow();
        WallTime wall = wallNow();
        EXPECT_GE(steady, realBefore) << "starts at the real reading";
        EXPECT_EQ(steadyNow(), steady) << "does not move by itself";
        clock.advance(1500ms);
        EXPECT_EQ(steadyNow(), steady + 1500ms);
        EXPECT_EQ(wallNow(), wall + 1500ms);
        WallTime stepped = wall - 24h;
        clock.setWallTime(stepped);
        EXPECT_EQ(wallNow(), stepped) << "a wall step moves the wall reading";
        EXPECT_EQ(steadyNow(), steady + 1500ms) << "and leaves the steady one";
    }
    TimePoint real = steadyNow();
    EXPECT_GE(real, realBefore);
    EXPECT_LE(real, SteadyClock::now()) << "the system's clock again";
}

TEST(FakeClock, AwaitDeadlineSeesOnlyTheExactDeadlineSomebodyWaitsFor) {
    FakeClock clock;
    TimePoint deadline = clock.steadyNow() + 60s;
    EXPECT_FALSE(clock.awaitDeadline(deadline, 1ms)) << "nobody waits yet";
    auto waiting = std::async(std::launch::async, [&] {
        ClockWaiter waiter;
        return waiter.waitUntil(deadline);
    });
    ASSERT_TRUE(clock.awaitDeadline(deadline));
    EXPECT_FALSE(clock.awaitDeadline(deadline + 1ns, 1ms));
    clock.advance(60s);
    EXPECT_EQ(waiting.get(), ClockWaiter::End::deadline);
}

TEST(ClockWaiter, OnTheFakeClockEndsWhenTheClockReachesTheDeadlineAndNotBefore) {
    FakeClock clock;
    TimePoint deadline = clock.steadyNow() + 60s;
    ClockWaiter waiter;
    std::promise<ClockWaiter::End> first, second;
    std::thread thread([&] {
        first.set_value(waiter.waitUntil(deadline));
        second.set_value(waiter.waitUntil(deadline));
    });
    ASSERT_TRUE(clock.awaitDeadline(deadline));
    clock.advance(59s);
    // Had the short advance ended the wait, this would read "deadline".
    waiter.notify();
    EXPECT_EQ(first.get_future().get(), ClockWaiter::End::notified);
    auto secondEnd = second.get_future();
    clock.advance(1s);
    EXPECT_EQ(secondEnd.get(), ClockWaiter::End::deadline);
    thread.join();
}

TEST(ClockWaiter, ANotifyBeforeTheWaitEndsTheNextWaitAtOnceAndOnlyThatOne) {
    FakeClock clock;
    ClockWaiter waiter;
    waiter.notify();
    EXPECT_EQ(waiter.waitFor(1h), ClockWaiter::End::notified);
    EXPECT_EQ(waiter.waitFor(0s), ClockWaiter::End::deadline) << "the notice was used up";
}

TEST(ClockWaiter, OnTheSystemClockWaitsInRealTime) {
    ClockWaiter waiter;
    TimePoint before = SteadyClock::now();
    EXPECT_EQ(waiter.waitFor(20ms), ClockWaiter::End::deadline);
    EXPECT_GE(SteadyClock::now() - before, 20ms);
}

TEST(ClockWaiter, AWaitBegunOnTheSystemClockFollowsAFakeClockInstalledLater) {
    std::promise<void> waiting;
    ClockWaiter waiter;
    TimePoint deadline = SteadyClock::now() + 1h;
    auto ended = std::async(std::launch::async, [&] {
        waiting.set_value();
        return waiter.waitUntil(deadline);
    });
    waiting.get_future().wait();
    FakeClock clock;  // starts at about the real reading, an hour before the deadline
    ASSERT_TRUE(clock.awaitDeadline(deadline)) << "the fake clock learns of waits begun now";
    clock.advance(deadline - clock.steadyNow());
    EXPECT_EQ(ended.get(), ClockWaiter::End::deadline);
}

}  // namespace
}  // namespace halyx
