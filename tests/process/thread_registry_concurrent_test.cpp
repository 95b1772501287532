// The registry of the gateway's own threads behind the task list.
#include "process/thread_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace halyx {
namespace {

std::optional<ThreadSnapshot> findThread(const std::string& name) {
    for (const ThreadSnapshot& thread : threadSnapshots()) {
        if (thread.name == name) {
            return thread;
        }
    }
    return std::nullopt;
}

// A thread that registers, reports what the test tells it, and waits.
class Worker {
public:
    explicit Worker(std::string name) {
        thread_ = std::thread([this, name = std::move(name)] {
            RegisteredThread registered(name, "starting");
            std::unique_lock lock(mutex_);
            threadID_ = ::gettid();
            for (;;) {
                ready_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return step_ != done_ || quit_; });
                if (quit_) {
                    return;
                }
                markThreadActivity(ThreadState::waiting, "waiting for events");
                markThreadConnections(step_);
                done_ = step_;
            }
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_; });
    }
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void report(uint64_t connections) {
        std::unique_lock lock(mutex_);
        step_ = connections;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_ == step_; });
    }
    pid_t threadID() {
        std::lock_guard lock(mutex_);
        return threadID_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool quit_ = false;
    uint64_t step_ = 0;
    uint64_t done_ = 0;
    pid_t threadID_ = 0;
    std::thread thread_;
};

TEST(ThreadRegistry, ThreadsListThemselvesWhileTheyLive) {
    RegisteredThread self("test main", "checking the registry");
    {
        Worker loop("event loop 1");
        std::optional<ThreadSnapshot> started = findThread("event loop 1");
        ASSERT_TRUE(started);
        EXPECT_EQ(started->threadID, loop.threadID());
        EXPECT_EQ(started->doing, "starting");
        EXPECT_EQ(started->state, ThreadState::running);
        EXPECT_FALSE(started->connections);

        loop.report(3);
        std::optional<ThreadSnapshot> serving = findThread("event loop 1");
        ASSERT_TRUE(serving);
        EXPECT_EQ(serving->state, ThreadState::waiting);
        EXPECT_EQ(serving->connections, 3u);
        EXPECT_EQ(serving->doing, "waiting for events");
        EXPECT_EQ(serving->file, "tests/process/thread_registry_concurrent_test.cpp");
        EXPECT_GT(serving->line, 0u);
    }
    EXPECT_FALSE(findThread("event loop 1"));
    std::optional<ThreadSnapshot> me = findThread("test main");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->threadID, ::gettid());
}

TEST(ThreadRegistry, SnapshotsWhileManyThreadsComeAndGo) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i) {
        churn.emplace_back([&stop, i] {
            while (!stop.load()) {
                RegisteredThread registered("churn " + std::to_string(i), "registering");
                markThreadActivity(ThreadState::running, "working");
                markThreadConnections(static_cast<uint64_t>(i));
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        for (const ThreadSnapshot& thread : threadSnapshots()) {
            EXPECT_FALSE(thread.name.empty());
        }
    }
    stop.store(true);
    for (std::thread& thread : churn) {
        thread.join();
    }
    for (const ThreadSnapshot& thread : threadSnapshots()) {
        EXPECT_EQ(thread.name.rfind("churn", 0), std::string::npos) << thread.name;
    }
}

}  // namespace
}  // namespace halyx
