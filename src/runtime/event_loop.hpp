// One event-loop thread: an epoll, an eventfd for posted commands and a timer
// queue on the process clock (a test's fake clock wakes the loop when it moves).
//
// Everything a loop owns (sockets, libssh sessions, timers) is touched only on
// its thread. Other threads act by posting a command; a post never blocks for
// longer than a short lock.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/assert.hpp"
#include "common/result.hpp"
#include "process/clock.hpp"
#include "runtime/timer_queue.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

using WatchId = uint64_t;
using FdCallback = std::function<void(uint32_t events)>;

class EventLoop {
public:
    // A loop whose epoll or wake-up descriptor could not be made says so in
    // ready(); it never starts.
    explicit EventLoop(std::string name);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Why the loop cannot run (epoll_create1, eventfd or the epoll entry of
    // the wake-up descriptor failed), or success.
    Status ready() const { return ready_; }

    // Starts the loop's thread (not for a loop that is not ready). stop()
    // asks it to end; join() waits for that.
    void start();
    void stop();
    void join();

    // Queues a command for the loop thread, in order. Safe from any thread,
    // the loop's own included (it then runs on a later turn).
    void post(std::function<void()> command);

    bool inLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Whether this thread may touch what the loop owns: the loop's own thread
    // while it runs, the creating thread before start(), and any thread once
    // the loop thread has ended (teardown). HALYX_ASSERT_ON_LOOP checks it.
    bool ownedByThisThread() const {
        std::thread::id owner = threadId_.load();
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }
    const std::string& name() const { return name_; }
    TimePoint now() const { return steadyNow(); }

    // Loop thread only. Watches are keyed by id, not by descriptor, so a
    // descriptor number reused after an outside close never reaches a stale
    // callback. A descriptor the epoll refuses (EPOLL_CTL_ADD) gives the
    // error; nothing is watched then.
    Result<WatchId> watch(int fd, uint32_t events, FdCallback callback);
    void modifyWatch(WatchId id, uint32_t events);
    // Removes a watch; fdStillOpen=false when somebody else has closed the
    // descriptor already (the kernel dropped it from the epoll then).
    void unwatch(WatchId id, bool fdStillOpen = true);
    // A bulk watch is served after the others of the same turn, and between
    // two bulk watches the loop serves whatever interactive watch has become
    // ready meanwhile, so a keystroke and its echo wait for at most one bulk
    // watch's share of a turn.
    void setWatchBulk(WatchId id, bool bulk);

    // Loop thread only.
    TimerId addTimer(TimePoint deadline, std::function<void()> callback);
    TimerId addTimerAfter(std::chrono::nanoseconds delay, std::function<void()> callback);
    void cancelTimer(TimerId id);

    // One turn: waits up to the earliest timer (or timeoutMs when given and
    // sooner; -1 for no limit), runs ready watches, posted commands and due timers.
    void runOnce(int timeoutMs = -1);

    size_t watchCount() const { return watches_.size(); }

    // Loop thread only: the connections the loop serves changed by delta
    // (shown in the operator's task list).
    void addConnections(int64_t delta);

private:
    struct Watch {
        int fd;
        std::shared_ptr<FdCallback> callback;
        bool bulk = false;
    };
    void dispatch(WatchId id, uint32_t events);
    void serveInteractiveReady();
    void run();
    void drainPosted();
    int waitTimeoutMs(int limitMs);

    void wakeUp();

    std::string name_;
    UniqueFd epoll_;
    UniqueFd wakeFd_;
    Status ready_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_;
    std::atomic<bool> stopping_{false};
    int64_t connections_ = 0;  // loop thread only

    std::mutex postMutex_;
    std::vector<std::function<void()>> posted_;
    bool wakePending_ = false;  // under postMutex_

    std::unordered_map<WatchId, Watch> watches_;
    WatchId nextWatchId_ = 1;
    TimerQueue timers_;
    ClockMoveId clockMoves_ = 0;
};

}  // namespace halyx

// At the entry of a function that only the owning loop may run (libssh calls
// on a link, channel and socket operations, timers, watches).
#define HALYX_ASSERT_ON_LOOP(loop) \
    HALYX_ASSERT((loop).ownedByThisThread(), "runs on its own loop only")

namespace halyx {

// Posts a command for an object owned by the loop; the command is dropped when
// the object is gone by the time the loop runs it.
template <class T, class F>
void postIfAlive(EventLoop& loop, std::weak_ptr<T> target, F command) {
    loop.post([target = std::move(target), command = std::move(command)]() mutable {
        if (auto alive = target.lock()) {
            command(*alive);
        }
    });
}

}  // namespace halyx
