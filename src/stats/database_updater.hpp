// The database updater: writes the counters at a fixed rate until it is told
// to stop, then once more. It runs on a thread of its own, never on an event
// loop (a commit waits for the disk).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace halyx {

struct UpdaterSchedule {
    std::chrono::nanoseconds interval;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Waits until the deadline or the stop, whichever comes first; true when
    // the stop has come.
    std::function<bool(std::chrono::steady_clock::time_point deadline)> waitForStopUntil;
};

// Logs the start with the interval in seconds, then every interval (ticks on
// a fixed grid from the start; a tick missed while a write took longer is
// skipped) calls write; at the stop logs it, writes once more and returns.
void runDatabaseUpdater(const UpdaterSchedule& schedule, uint64_t intervalSeconds,
                        const std::function<void()>& write);

}  // namespace halyx
