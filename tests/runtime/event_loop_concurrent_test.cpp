// Loops, posting, worker pools and the bound on blocking work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "process/fake_clock.hpp"
#include "runtime/bounded_work.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/loop_set.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;

TEST(Posting, KeepsEachSendersOrderAcrossThreads) {
    EventLoop loop("order");
    loop.start();
    constexpr int senders = 4;
    constexpr int perSender = 5000;
    std::map<int, std::vector<int>> seen;  // touched on the loop thread only
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                loop.post([&seen, s, i] { seen[s].push_back(i); });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::promise<void> done;
    loop.post([&] { done.set_value(); });
    done.get_future().wait();
    loop.stop();
    loop.join();
    for (int s = 0; s < senders; ++s) {
        ASSERT_EQ(seen[s].size(), static_cast<size_t>(perSender));
        for (int i = 0; i < perSender; ++i) {
            ASSERT_EQ(seen[s][i], i);
        }
    }
}

TEST(Posting, CommandsForAGoneConnectionAreDropped) {
    EventLoop loop("drop");
    struct Target {
        int calls = 0;
    };
    auto alive = std::make_shared<Target>();
    auto gone = std::make_shared<Target>();
    std::weak_ptr<Target> goneWeak = gone;
    int goneCalls = 0;
    postIfAlive(loop, std::weak_ptr<Target>(alive), [](Target& t) { ++t.calls; });
    postIfAlive(loop, goneWeak, [&goneCalls](Target&) { ++goneCalls; });
    gone.reset();
    loop.runOnce(0);
    EXPECT_EQ(alive->calls, 1);
    EXPECT_EQ(goneCalls, 0);
}

// A pipe whose read end a loop watches.
struct WatchedPipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
    WatchedPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    void put() { EXPECT_EQ(::write(writeEnd.get(), "x", 1), 1); }
    void take() {
        char byte;
        EXPECT_EQ(::read(readEnd.get(), &byte, 1), 1);
    }
};

TEST(LoopTurn, AKeystrokeDuringBulkWorkIsServedBeforeTheNextBulkWatch) {
    EventLoop loop("turn");
    WatchedPipe bulkA;
    WatchedPipe bulkB;
    WatchedPipe keystroke;
    std::vector<std::string> order;
    // Whichever bulk watch runs first, a keystroke arrives while it works.
    auto bulkWork = [&](WatchedPipe& pipe, const char* name) {
        return [&pipe, &order, &keystroke, name](uint32_t) {
            pipe.take();
            if (order.empty()) {
                keystroke.put();
            }
            order.push_back(name);
        };
    };
    Result<WatchId> a = loop.watch(bulkA.readEnd.get(), EPOLLIN, bulkWork(bulkA, "bulk"));
    Result<WatchId> b = loop.watch(bulkB.readEnd.get(), EPOLLIN, bulkWork(bulkB, "bulk"));
    Result<WatchId> key = loop.watch(keystroke.readEnd.get(), EPOLLIN, [&](uint32_t) {
        keystroke.take();
        order.push_back("keystroke");
        // What it writes (the echo's flush) is posted work: it goes out too.
        loop.post([&] { order.push_back("posted"); });
    });
    ASSERT_TRUE(a.ok() && b.ok() && key.ok());
    loop.setWatchBulk(*a, true);
    loop.setWatchBulk(*b, true);
    bulkA.put();
    bulkB.put();
    loop.runOnce(0);
    EXPECT_EQ(order, (std::vector<std::string>{"bulk", "keystroke", "posted", "bulk"}));
}

TEST(BoundedWork, AResolverThatNeverAnswersCostsExactlyTheBound) {
    FakeClock clock;
    EventLoop loop("bound");
    WorkerPool pool("stuck", 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::optional<std::optional<int>> outcome;
    runBounded<int>(
        loop, pool,
        [released] {
            released.wait();
            return 42;
        },
        1s, false, [&](std::optional<int> result) { outcome = result; });
    clock.advance(999ms);
    loop.runOnce(0);
    EXPECT_FALSE(outcome.has_value());
    clock.advance(1ms);
    loop.runOnce(0);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    // The late answer is dropped.
    release.set_value();
    pool.waitIdle();
    loop.runOnce(0);
    EXPECT_FALSE(outcome->has_value());
}

TEST(BoundedWork, AnAnswerInTimeWinsAndABusyPoolAnswersAtOnce) {
    FakeClock clock;
    EventLoop loop("bound");
    WorkerPool pool("one", 1);
    std::optional<std::optional<int>> first;
    runBounded<int>(
        loop, pool, [] { return 7; }, 1s, true, [&](std::optional<int> result) { first = result; });
    pool.waitIdle();
    loop.runOnce(0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->value(), 7);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::optional<std::optional<int>> blocking, refused;
    runBounded<int>(
        loop, pool,
        [released] {
            released.wait();
            return 1;
        },
        1s, true, [&](std::optional<int> result) { blocking = result; });
    runBounded<int>(
        loop, pool, [] { return 2; }, 1s, true,
        [&](std::optional<int> result) { refused = result; });
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value());
    release.set_value();
    pool.waitIdle();
    loop.runOnce(0);
    ASSERT_TRUE(blocking.has_value());
    EXPECT_EQ(blocking->value(), 1);
}

TEST(CancelToken, CancelsOnceAndLateObserversRunAtOnce) {
    CancelToken token;
    std::atomic<int> calls{0};
    token.onCancel([&] { ++calls; });
    auto removed = token.onCancel([&] { calls += 100; });
    token.removeCallback(removed);
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 8; ++i) {
        cancellers.emplace_back([&] { token.cancel(); });
    }
    for (auto& thread : cancellers) {
        thread.join();
    }
    EXPECT_EQ(calls.load(), 1);
    token.onCancel([&] { ++calls; });
    EXPECT_EQ(calls.load(), 2);
    EXPECT_TRUE(token.cancelled());
}

TEST(LoopSet, AtLeastTwoLoopsAndRoundRobin) {
    EXPECT_GE(loopCountForThisProcess(), 2u);
    LoopSet loops(3);
    EventLoop* a = &loops.next();
    EventLoop* b = &loops.next();
    EventLoop* c = &loops.next();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(&loops.next(), a);
}

}  // namespace
}  // namespace halyx
