// The idle and link-time limits: every 10 seconds a sweep ends the sessions
// idle longer than --idle-max or connected longer than --time-max (strictly
// longer; 0 switches a limit off). Monitors are exempt.
//
// The sweep holds the registry lock only to find and remove the offenders;
// their counters, console lines, texts and closes come after it, and the
// texts and closes are posted to each connection's own loop (which closes
// once the text has been sent, at most 2 seconds later). So a client that has
// stopped reading holds up neither the sweep nor the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "process/clock.hpp"

namespace halyx {

inline constexpr std::chrono::seconds limitsSweepInterval{10};

struct LimitSettings {
    uint64_t idleMaxSeconds = 0;  // 0: no idle limit
    uint64_t timeMaxSeconds = 0;  // 0: no link-time limit
    bool active() const { return idleMaxSeconds != 0 || timeMaxSeconds != 0; }
};

// One sweep of the registry at the time given.
void sweepLimits(TimePoint now, const LimitSettings& limits);

// The thread that sweeps every 10 seconds of the process clock, until
// shutdownSignal fires (seen when it next wakes; no sweep runs after it).
class LimitsSweeper {
public:
    explicit LimitsSweeper(LimitSettings limits);
    // Stops the sweeps and waits for the thread.
    ~LimitsSweeper();
    LimitsSweeper(const LimitsSweeper&) = delete;
    LimitsSweeper& operator=(const LimitsSweeper&) = delete;

    // True once the thread has ended by itself (at the shutdown signal).
    bool waitEnded(std::chrono::milliseconds limit);

private:
    void run();

    LimitSettings limits_;
    ClockWaiter waiter_;
    std::atomic<bool> stopping_{false};
    std::mutex endedMutex_;
    std::condition_variable endedChanged_;
    bool ended_ = false;
    std::thread thread_;
};

// Null when both limits are 0: then nothing sweeps.
std::unique_ptr<LimitsSweeper> startLimitsSweeper(LimitSettings limits);

// The process's sweeps with --idle-max and --time-max.
void startLimitsTask();

}  // namespace halyx
