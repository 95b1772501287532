// Kill and shutdown control: mode flags, the shutdown signal, the watchdog.
#pragma once

#include <atomic>
#include <cstdint>

namespace halyx {

extern std::atomic<uint32_t> gracefulShutdownMode;
extern std::atomic<uint32_t> denyNewConnectionsMode;

// Starts the shutdown watchdog task.
void startShutdownWatchdog();

}  // namespace halyx
