#include "runtime/event_loop.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "process/thread_registry.hpp"

namespace halyx {

namespace {

constexpr WatchId wakeWatchId = 0;
constexpr int maxEventsPerTurn = 256;

}  // namespace

EventLoop::EventLoop(std::string name)
    : name_(std::move(name)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    threadId_.store(std::this_thread::get_id());
    if (!epoll_.valid()) {
        ready_ = errnoError("epoll_create1", errno);
        return;
    }
    if (!wakeFd_.valid()) {
        ready_ = errnoError("eventfd", errno);
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeWatchId;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event) != 0) {
        ready_ = errnoError("epoll_ctl", errno);
        return;
    }
    // A move of the clock may bring a timer due: look again.
    clockMoves_ = subscribeToClockMoves([this] { wakeUp(); });
}

EventLoop::~EventLoop() {
    unsubscribeFromClockMoves(clockMoves_);
    stop();
    join();
}

void EventLoop::start() {
    HALYX_ASSERT(ready_.ok(), "only a loop that is ready starts");
    if (!ready_) {
        return;
    }
    thread_ = std::thread([this] {
        threadId_.store(std::this_thread::get_id());
        RegisteredThread registered(name_, "waiting for events");
        markThreadConnections(connections_);
        run();
        // Ended: what the loop owned is the teardown's now.
        threadId_.store(std::thread::id());
    });
    // From here on the loop's thread alone owns it, whether or not it runs yet.
    std::thread::id started = thread_.get_id();
    std::thread::id creator = std::this_thread::get_id();
    threadId_.compare_exchange_strong(creator, started);
}

void EventLoop::stop() {
    stopping_.store(true);
    wakeUp();
}

void EventLoop::wakeUp() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
}

void EventLoop::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void EventLoop::post(std::function<void()> command) {
    bool wake = false;
    {
        std::lock_guard lock(postMutex_);
        posted_.push_back(std::move(command));
        // The loop's own posts need no wake-up: it looks at the queue before
        // it waits again.
        if (!wakePending_ && !inLoopThread()) {
            wakePending_ = true;
            wake = true;
        }
    }
    if (wake) {
        wakeUp();
    }
}

Result<WatchId> EventLoop::watch(int fd, uint32_t events, FdCallback callback) {
    HALYX_ASSERT_ON_LOOP(*this);
    WatchId id = nextWatchId_++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return errnoError("epoll_ctl", errno);
    }
    watches_.emplace(id, Watch{fd, std::make_shared<FdCallback>(std::move(callback))});
    return id;
}

void EventLoop::modifyWatch(WatchId id, uint32_t events) {
    HALYX_ASSERT_ON_LOOP(*this);
    auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &event);
}

void EventLoop::unwatch(WatchId id, bool fdStillOpen) {
    HALYX_ASSERT_ON_LOOP(*this);
    auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    if (fdStillOpen) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    }
    watches_.erase(it);
}

void EventLoop::setWatchBulk(WatchId id, bool bulk) {
    HALYX_ASSERT_ON_LOOP(*this);
    auto it = watches_.find(id);
    if (it != watches_.end()) {
        it->second.bulk = bulk;
    }
}

TimerId EventLoop::addTimer(TimePoint deadline, std::function<void()> callback) {
    HALYX_ASSERT_ON_LOOP(*this);
    processClock().deadlineArmed(deadline);
    return timers_.add(deadline, std::move(callback));
}

TimerId EventLoop::addTimerAfter(std::chrono::nanoseconds delay, std::function<void()> callback) {
    return addTimer(now() + delay, std::move(callback));
}

void EventLoop::cancelTimer(TimerId id) {
    HALYX_ASSERT_ON_LOOP(*this);
    timers_.cancel(id);
}

int EventLoop::waitTimeoutMs(int limitMs) {
    {
        std::lock_guard lock(postMutex_);
        if (!posted_.empty()) {
            return 0;
        }
    }
    std::optional<TimePoint> next = timers_.nextDeadline();
    if (!next) {
        return limitMs;
    }
    std::optional<std::chrono::nanoseconds> wait = processClock().realWaitUntil(*next);
    if (!wait) {
        return limitMs;  // a clock that only moves when told to: its move wakes the loop
    }
    auto left = *wait;
    if (left <= std::chrono::nanoseconds::zero()) {
        return 0;
    }
    // Round up so a timer never fires early.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (limitMs >= 0 && ms > limitMs) {
        return limitMs;
    }
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

void EventLoop::drainPosted() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(postMutex_);
        batch.swap(posted_);
        wakePending_ = false;
    }
    for (auto& command : batch) {
        command();
    }
}

void EventLoop::dispatch(WatchId id, uint32_t events) {
    auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;  // removed by an earlier callback of this turn
    }
    // The callback may remove its own watch: keep it alive for the call.
    std::shared_ptr<FdCallback> callback = it->second.callback;
    (*callback)(events);
}

void EventLoop::runOnce(int timeoutMs) {
    HALYX_ASSERT_ON_LOOP(*this);
    epoll_event events[maxEventsPerTurn];
    int timeout = waitTimeoutMs(timeoutMs);
    markThreadState(ThreadState::waiting);
    int ready = epoll_wait(epoll_.get(), events, maxEventsPerTurn, timeout);
    markThreadState(ThreadState::running);
    int bulkReady = 0;
    for (int i = 0; i < ready; ++i) {
        WatchId id = events[i].data.u64;
        if (id == wakeWatchId) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t ignored = ::read(wakeFd_.get(), &count, sizeof count);
            continue;
        }
        auto it = watches_.find(id);
        if (it != watches_.end() && it->second.bulk) {
            events[bulkReady++] = events[i];  // served below, after the others
            continue;
        }
        dispatch(id, events[i].events);
    }
    // What the interactive events of this turn wrote goes out before the bulk work.
    drainPosted();
    for (int i = 0; i < bulkReady; ++i) {
        dispatch(events[i].data.u64, events[i].events);
        if (i + 1 < bulkReady) {
            serveInteractiveReady();
        }
    }
    drainPosted();
    timers_.runDue(now());
}

void EventLoop::serveInteractiveReady() {
    // Between two bulk watches of a turn: a keystroke or an echo that arrived
    // meanwhile waits for one bulk watch's share of the turn, not the whole turn.
    epoll_event events[maxEventsPerTurn];
    int ready = epoll_wait(epoll_.get(), events, maxEventsPerTurn, 0);
    bool served = false;
    for (int i = 0; i < ready; ++i) {
        WatchId id = events[i].data.u64;
        if (id == wakeWatchId) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t ignored = ::read(wakeFd_.get(), &count, sizeof count);
            served = true;  // commands posted by other threads
            continue;
        }
        auto it = watches_.find(id);
        if (it == watches_.end() || it->second.bulk) {
            continue;  // level-triggered: a bulk watch is still ready on its next turn
        }
        dispatch(id, events[i].events);
        served = true;
    }
    if (served) {
        drainPosted();
    }
}

void EventLoop::addConnections(int64_t delta) {
    connections_ += delta;
    markThreadConnections(static_cast<uint64_t>(std::max<int64_t>(connections_, 0)));
}

void EventLoop::run() {
    while (!stopping_.load()) {
        runOnce();
    }
}

}  // namespace halyx
