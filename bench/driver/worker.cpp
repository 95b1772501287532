/*
 * Runs many scripted client sessions on one thread around an epoll loop. Other threads hand over
 * plans and the stop request under the mutex and wake the loop through an eventfd. A plan moves
 * from incoming to waiting, or to parked until its start gate opens, and becomes a live session
 * when an opening slot is free. drive() then carries it through the transport and its script, and
 * endSession() publishes the result and frees it. prepareWorker has to succeed before startWorker,
 * and stopWorker joins the thread before freeing the key.
 */
#include "driver/worker.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/clock.hpp"
#include "driver/script_runner.hpp"

namespace halyx::bench {

namespace {

// Write readiness is asked for only while connecting, where it reports the end of the connect, or
// when output is waiting. An idle socket is nearly always writable and would wake the loop without
// pause. A stalled session wants nothing, so its unread input piles up.
uint32_t wantedEvents(const ClientSession& session, bool stalled) {
    if (stalled) {
        return 0;
    }
    bool wantWrite = session.phase == Phase::connecting || outputPending(session);
    return EPOLLIN | (wantWrite ? uint32_t{EPOLLOUT} : 0u);
}

// False once libssh has closed the socket itself: its number may belong to another
// session by now.
bool socketStillOurs(const ClientSession& session) {
    return session.ssh == nullptr || ssh_get_fd(session.ssh) == session.fd;
}

// `watched` mirrors what epoll holds for the session, with 0 meaning not registered. Going from 0
// to EPOLLIN adds the socket, from EPOLLIN to 0 removes it, and other changes modify it.
void watch(Worker& worker, ClientSession& session, uint32_t events) {
    if (events == session.watched || !socketStillOurs(session)) {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &session;
    int op = session.watched == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    epoll_ctl(worker.epoll.get(), op, session.fd, &ev);
    session.watched = events;
}

void stopOpening(Worker& worker, ClientSession& session) {
    // The flag makes the count drop once per session, though both drive() and endSession() call
    // this.
    if (session.opening) {
        session.opening = false;
        --worker.opening;
    }
}

// The socket leaves epoll while its descriptor is still open. `finished` is stored after
// everything else in the result, so whoever sees it with an acquire load can read the rest. The
// session is deleted here, and callers must not touch it afterwards.
void endSession(Worker& worker, ClientSession* session) {
    watch(worker, *session, 0);
    stopOpening(worker, *session);
    closeSession(*session);
    session->plan.result->finished.store(true, std::memory_order_release);
    worker.live.erase(session);
    worker.timed.erase(session);
    delete session;
}

void failWrite(Worker& worker, ClientSession* session) {
    if (session->plan.result->error.empty()) {
        session->plan.result->error = "write failed";
    }
    session->plan.result->failed.store(true, std::memory_order_release);
    endSession(worker, session);
}

// Moves a session as far as it can go without waiting. Once the transport is up, the same call
// goes straight on to the script. The session may be gone when this returns.
void drive(Worker& worker, ClientSession* session) {
    if (session->phase != Phase::running) {
        TransportStep step = advanceTransport(*session, worker.key);
        if (step == TransportStep::failed || step == TransportStep::abandoned) {
            endSession(worker, session);
            return;
        }
        if (step == TransportStep::wait) {
            watch(worker, *session, wantedEvents(*session, false));
            return;
        }
    }
    if (!flushOutput(*session)) {
        failWrite(worker, session);
        return;
    }
    ScriptStep step = runScript(*session, worker.releaseSeen);
    // What the script read may have opened the peer's window for waiting output.
    if (step == ScriptStep::waiting && !flushOutput(*session)) {
        failWrite(worker, session);
        return;
    }
    // A slot is held until the first action is done, not just until the TCP connect, so maxOpening
    // bounds the whole login phase. An empty script never gets to action 1, hence the second
    // condition.
    if (session->action >= 1 || step == ScriptStep::finished) {
        stopOpening(worker, *session);
    }
    if (step == ScriptStep::finished || step == ScriptStep::failed) {
        endSession(worker, session);
        return;
    }
    // Updated after each run, since the script may have moved into or out of a pause or gate wait.
    if (waitsOnTimeOrGate(*session)) {
        worker.timed.insert(session);
    } else {
        worker.timed.erase(session);
    }
    watch(worker, *session, wantedEvents(*session, step == ScriptStep::stalled));
}

// Sessions in a pause or at a gate have no event to wake them: look at them again,
// every 10 ms.
void driveTimed(Worker& worker) {
    int64_t now = nowNanos();
    if (worker.timed.empty() || now - worker.lastTimedCheck < 10000000) {
        return;
    }
    worker.lastTimedCheck = now;
    // Works on a copy, because drive() changes `timed` and may end the session.
    std::vector<ClientSession*> due(worker.timed.begin(), worker.timed.end());
    for (ClientSession* session : due) {
        if (worker.live.count(session) != 0) {
            drive(worker, session);
        }
    }
}

const char* actionName(ActionKind kind) {
    switch (kind) {
        case ActionKind::awaitText:
            return "awaitText";
        case ActionKind::capture:
            return "capture";
        case ActionKind::send:
            return "send";
        case ActionKind::bulk:
            return "bulk";
        case ActionKind::drain:
            return "drain";
        case ActionKind::echoRounds:
            return "echoRounds";
        case ActionKind::hold:
            return "hold";
        case ActionKind::stall:
            return "stall";
        case ActionKind::paste:
            return "paste";
        case ActionKind::skip:
            return "skip";
        case ActionKind::pause:
            return "pause";
        case ActionKind::openGate:
            return "openGate";
        case ActionKind::awaitGate:
            return "awaitGate";
        case ActionKind::vanish:
            return "vanish";
    }
    return "?";
}

// For a session waiting for its token as action 2 this gives: timed out in awaitText (action 2)
// waiting for "tok7.". Long texts are cut to 40 characters.
std::string timeoutText(const ClientSession& session) {
    if (session.phase != Phase::running) {
        return "timed out before the shell (phase " +
               std::to_string(static_cast<int>(session.phase)) + ")";
    }
    // Past the last action there is nothing to index.
    if (session.action >= session.plan.script.size()) {
        return "timed out after the script";
    }
    const Action& act = session.plan.script[session.action];
    std::string what = "timed out in " + std::string(actionName(act.kind)) + " (action " +
                       std::to_string(session.action) + ")";
    if (!act.text.empty()) {
        what += " waiting for \"" + act.text.substr(0, 40) + "\"";
    }
    return what;
}

// Fails the sessions that have run past their bound, at most ten times a second.
void expireLate(Worker& worker) {
    int64_t now = nowNanos();
    if (now - worker.lastDeadlineCheck < 100000000) {
        return;
    }
    worker.lastDeadlineCheck = now;
    // Collected first, because endSession() erases from the set being walked. A deadline of 0
    // means no bound.
    std::vector<ClientSession*> late;
    for (ClientSession* session : worker.live) {
        if (session->deadlineNanos != 0 && now >= session->deadlineNanos) {
            late.push_back(session);
        }
    }
    for (ClientSession* session : late) {
        SessionResult& result = *session->plan.result;
        if (result.error.empty()) {
            result.error = timeoutText(*session);
        }
        result.failed.store(true, std::memory_order_release);
        endSession(worker, session);
    }
}

// Plans whose start gate has opened join the queue; the user comes from the gate.
void unpark(Worker& worker) {
    for (auto it = worker.parked.begin(); it != worker.parked.end();) {
        Gate& gate = it->gates->gates.at(static_cast<size_t>(it->startGate));
        // The acquire load comes before the text is read, so a text written before a release store
        // that opened the gate is complete here.
        if (!gate.open.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        if (it->userFromGate) {
            it->user = gate.text;
        }
        it->startGate = -1;
        // Goes to the front because its partner is already running and may be waiting for it.
        // Plans unparked in the same pass end up in reverse order.
        worker.waiting.push_front(std::move(*it));
        it = worker.parked.erase(it);
    }
}

void startWaiting(Worker& worker) {
    while (worker.opening < worker.maxOpening && !worker.waiting.empty()) {
        SessionPlan plan = std::move(worker.waiting.front());
        worker.waiting.pop_front();
        // Taken before the plan is moved away, since a failed open still has to be reported
        // through it.
        SessionResult* result = plan.result;
        auto session = openSession(std::move(plan));
        if (!session) {
            // A session that could not be opened takes no slot, so the loop goes on to the next
            // plan.
            result->error = session.error().message;
            result->failed.store(true, std::memory_order_release);
            result->finished.store(true, std::memory_order_release);
            continue;
        }
        // The time limit runs from the opening, not from when the plan was submitted or parked.
        if ((*session)->plan.timeoutSeconds > 0) {
            (*session)->deadlineNanos =
                nowNanos() + static_cast<int64_t>((*session)->plan.timeoutSeconds * 1e9);
        }
        worker.live.insert(*session);
        ++worker.opening;
        watch(worker, **session, wantedEvents(**session, false));
    }
}

// Takes new sessions and the stop request; true when the thread must end.
bool intake(Worker& worker) {
    // Only moves plans while the lock is held, so submitters are never kept waiting by a running
    // session. Plans submitted before the stop request are taken in with it, and closeAll() then
    // reports them too.
    std::lock_guard<std::mutex> lock(worker.mutex);
    while (!worker.incoming.empty()) {
        SessionPlan& plan = worker.incoming.front();
        (plan.startGate >= 0 ? worker.parked : worker.waiting).push_back(std::move(plan));
        worker.incoming.pop_front();
    }
    return worker.stopRequested;
}

void applyReleases(Worker& worker) {
    uint64_t now = worker.releaseCount->load(std::memory_order_acquire);
    if (now == worker.releaseSeen) {
        return;
    }
    // Set before the sessions are driven, because drive() passes this value to their scripts. A
    // stalled session has no socket events, so this is what gets it going again.
    worker.releaseSeen = now;
    std::vector<ClientSession*> released;
    for (ClientSession* session : worker.live) {
        if (releasedBy(*session, now)) {
            released.push_back(session);
        }
    }
    for (ClientSession* session : released) {
        drive(worker, session);
    }
}

void closeAll(Worker& worker) {
    std::vector<ClientSession*> all(worker.live.begin(), worker.live.end());
    for (ClientSession* session : all) {
        endSession(worker, session);
    }
    // Plans that never opened are marked finished as well, so a driver waiting for that flag is
    // not left hanging.
    for (auto* queue : {&worker.waiting, &worker.parked}) {
        for (SessionPlan& plan : *queue) {
            plan.result->error = "never started";
            plan.result->failed.store(true, std::memory_order_release);
            plan.result->finished.store(true, std::memory_order_release);
        }
        queue->clear();
    }
}

void runWorker(Worker& worker) {
    epoll_event events[512];
    for (;;) {
        // The timeout limits how late gates, releases and deadlines are noticed when nothing else
        // wakes the loop. If the wait fails, n is -1, no event is handled and the rest of the turn
        // still runs.
        int n = epoll_wait(worker.epoll.get(), events, 512, worker.timed.empty() ? 100 : 10);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == &worker) {
                uint64_t count = 0;
                // Reading resets the counter, without which the eventfd would stay readable and
                // wake the loop again at once. Several wakes may arrive as one.
                ssize_t ignored = read(worker.wake.get(), &count, sizeof count);
                (void)ignored;
                continue;
            }
            auto* session = static_cast<ClientSession*>(events[i].data.ptr);
            // The pointer is looked up before it is used, so an event for a session no longer live
            // is dropped.
            if (worker.live.count(session) != 0) {
                drive(worker, session);
            }
        }
        // New plans are taken in first, and gates are checked before the queue is served, so a
        // plan whose gate has just opened can start in this turn.
        bool stop = intake(worker);
        applyReleases(worker);
        driveTimed(worker);
        expireLate(worker);
        unpark(worker);
        startWaiting(worker);
        if (stop) {
            closeAll(worker);
            return;
        }
    }
}

}  // namespace

Status prepareWorker(Worker& worker, const std::string& keyPath, int maxOpening,
                     const std::atomic<uint64_t>* releaseCount) {
    worker.releaseCount = releaseCount;
    worker.maxOpening = maxOpening;
    worker.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    worker.wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!worker.epoll.valid() || !worker.wake.valid()) {
        return errnoError("epoll or eventfd", errno);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The worker's own address marks the wake event, while sessions use theirs, so the worker must
    // not move after this.
    ev.data.ptr = &worker;
    epoll_ctl(worker.epoll.get(), EPOLL_CTL_ADD, worker.wake.get(), &ev);
    // With no key path the key stays unset and no file is read.
    if (!keyPath.empty() && ssh_pki_import_privkey_file(keyPath.c_str(), nullptr, nullptr, nullptr,
                                                        &worker.key) != SSH_OK) {
        return makeError("cannot read the client key " + keyPath);
    }
    return {};
}

void startWorker(Worker& worker) {
    // The thread holds a reference, so the worker must outlive it; stopWorker ends that need.
    worker.thread = std::thread([&worker] { runWorker(worker); });
}

void wakeWorker(Worker& worker) {
    uint64_t one = 1;
    ssize_t ignored = write(worker.wake.get(), &one, sizeof one);
    (void)ignored;
}

void submitTo(Worker& worker, SessionPlan plan) {
    {
        std::lock_guard<std::mutex> lock(worker.mutex);
        worker.incoming.push_back(std::move(plan));
    }
    // The wake follows the push, so the thread finds the plan when it looks, and it comes after
    // the unlock, so the thread does not wake just to wait for the mutex.
    wakeWorker(worker);
}

void stopWorker(Worker& worker) {
    {
        std::lock_guard<std::mutex> lock(worker.mutex);
        worker.stopRequested = true;
    }
    wakeWorker(worker);
    // Also covers a worker whose thread was never started or has already been joined.
    if (worker.thread.joinable()) {
        worker.thread.join();
    }
    // Freed only after the join, because the thread hands the key to advanceTransport while it
    // runs. Clearing the pointer keeps a second call from freeing it again.
    if (worker.key != nullptr) {
        ssh_key_free(worker.key);
        worker.key = nullptr;
    }
}

}  // namespace halyx::bench
