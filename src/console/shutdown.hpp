// Kill and shutdown control: the shutdown watchdog and the immediate
// shutdown. The mode flags, the shutdown signal and the once-guard are the
// process's (process/lifecycle.hpp).
#pragma once

#include <chrono>

#include "process/lifecycle.hpp"

namespace halyx {

// The 29-byte notice a killed user receives.
inline constexpr char terminationNotice[] = "\r\n\r\nCONNECTION TERMINATED\r\n\r\n";

// Installs the immediate shutdown below (immediateShutdownOnce runs it).
// Startup calls it before the console reads its first line.
void installShutdownControl();

// Starts the shutdown watchdog task: waits until a graceful shutdown asks for
// the firing, fires shutdownSignal, waits for the session logs, closes the
// database and exits with status 0.
void startShutdownWatchdog();

// How long immediate shutdown waits between looks at the registry.
inline constexpr auto registryPollInterval = std::chrono::milliseconds(100);

}  // namespace halyx
