// What a loop checks: that it could be made at all, that the epoll takes what
// it is asked to watch, and (in builds with assertions) that what it owns is
// touched on its own thread only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <string>

#include "runtime/event_loop.hpp"
#include "runtime/loop_set.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;

// While it lives, this process may open only `spare` more descriptors.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

TEST(EventLoopSetup, ALoopWithoutItsDescriptorsSaysWhichOneFailed) {
    struct Case {
        int spare;
        const char* failed;
    };
    for (const Case& c : {Case{0, "epoll_create1: "}, Case{1, "eventfd: "}}) {
        SCOPED_TRACE(c.failed);
        std::optional<Status> single;
        std::optional<Status> set;
        {
            DescriptorLimit limit(c.spare);
            EventLoop loop("starved");
            single = loop.ready();
        }
        {
            DescriptorLimit limit(c.spare);
            LoopSet loops(2);
            set = loops.ready();
        }
        ASSERT_FALSE(single->ok());
        EXPECT_EQ(single->error().message.rfind(c.failed, 0), 0u) << single->error().message;
        EXPECT_EQ(single->error().sysErrno, EMFILE);
        ASSERT_FALSE(set->ok());
        EXPECT_EQ(set->error().message.rfind(std::string("loop-0: ") + c.failed, 0), 0u)
            << set->error().message;
    }
    EventLoop healthy("healthy");
    EXPECT_TRUE(healthy.ready().ok());
}

TEST(EventLoopSetup, ADescriptorTheEpollRefusesIsReportedAndNotWatched) {
    // epoll cannot wait on a regular file.
    test::TempDir dir;
    test::writeFile(dir.file("plain"), "x");
    UniqueFd file(::open(dir.file("plain").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    EventLoop loop("refusing");
    bool called = false;
    Result<WatchId> watch = loop.watch(file.get(), EPOLLIN, [&](uint32_t) { called = true; });
    ASSERT_FALSE(watch.ok());
    EXPECT_EQ(watch.error().message, "epoll_ctl: Operation not permitted");
    EXPECT_EQ(loop.watchCount(), 0u);
    loop.runOnce(0);
    EXPECT_FALSE(called);
}

#ifdef HALYX_ASSERTIONS

TEST(LoopOwnershipDeathTest, WhatALoopOwnsIsTouchedOnItsThreadOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EventLoop loop("owned");
            loop.start();
            // A timer from a thread that is not the running loop's.
            loop.addTimerAfter(1s, [] {});
        },
        "runs on its own loop only");
}

TEST(LoopOwnership, TheCreatorBeforeStartTheLoopWhileItRunsAnyoneAfterItEnded) {
    EventLoop loop("owned");
    EXPECT_TRUE(loop.ownedByThisThread());
    loop.addTimerAfter(1h, [] {});  // before start: the creating thread's
    loop.start();
    std::promise<bool> onLoop;
    loop.post([&] { onLoop.set_value(loop.ownedByThisThread()); });
    EXPECT_TRUE(onLoop.get_future().get());
    EXPECT_FALSE(loop.ownedByThisThread());
    loop.stop();
    loop.join();
    EXPECT_TRUE(loop.ownedByThisThread());  // ended: the teardown's
}

#endif

}  // namespace
}  // namespace halyx
