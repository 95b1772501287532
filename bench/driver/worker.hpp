// A driver thread: one epoll over the sessions it owns. Sessions are handed to it
// through a queue; it opens at most `maxOpening` of them at a time, so a burst of
// thousands is opened as fast as the server takes them, not all at once.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/socket_util.hpp"
#include "driver/client_session.hpp"

namespace halyx::bench {

struct Worker {
    UniqueFd epoll;
    UniqueFd wake;  // eventfd
    std::mutex mutex;
    std::deque<SessionPlan> incoming;  // guarded by mutex
    bool stopRequested = false;        // guarded by mutex
    const std::atomic<uint64_t>* releaseCount = nullptr;

    // Worker thread only from here on.
    ssh_key key = nullptr;  // public-key login when set, password login otherwise
    int maxOpening = 64;
    int opening = 0;
    uint64_t releaseSeen = 0;
    std::deque<SessionPlan> waiting;
    std::deque<SessionPlan> parked;  // waiting for their start gate
    std::unordered_set<ClientSession*> live;
    std::unordered_set<ClientSession*> timed;  // in a pause or waiting for a gate
    int64_t lastDeadlineCheck = 0;
    int64_t lastTimedCheck = 0;
    std::thread thread;
};

// Sets up the epoll and the key; the thread is started by startWorker.
Status prepareWorker(Worker& worker, const std::string& keyPath, int maxOpening,
                     const std::atomic<uint64_t>* releaseCount);
void startWorker(Worker& worker);
void submitTo(Worker& worker, SessionPlan plan);
void wakeWorker(Worker& worker);
// Asks the thread to close every session and end, and joins it.
void stopWorker(Worker& worker);

}  // namespace halyx::bench
