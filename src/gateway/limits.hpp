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

#include <chrono>
#include <cstdint>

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

// Starts the sweeps with --idle-max and --time-max, every 10 seconds until
// shutdownSignal fires; none when both limits are 0.
void startLimitsTask();

}  // namespace halyx
