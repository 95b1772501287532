// Kill and shutdown control: the mode flags, the shutdown signal, the
// watchdog, and the immediate shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace halyx {

extern std::atomic<uint32_t> gracefulShutdownMode;
extern std::atomic<uint32_t> denyNewConnectionsMode;

// The 29-byte notice a killed user receives.
inline constexpr char terminationNotice[] = "\r\n\r\nCONNECTION TERMINATED\r\n\r\n";

// A close-once event: firing releases every waiter at once and for good.
class ShutdownSignal {
public:
    void fire();
    bool fired() const;
    void wait() const;
    // True when fired within the timeout.
    bool waitFor(std::chrono::milliseconds timeout) const;
};
extern ShutdownSignal shutdownSignal;

// Starts the shutdown watchdog task: waits for shutdownSignal, then for the
// session logs, closes the database and exits with status 0.
void startShutdownWatchdog();

// From a connection teardown (a loop thread) that emptied the registry during a
// graceful shutdown: hands the firing to the watchdog's thread, never waits.
void fireGracefulShutdownFromTeardown();

// Fires shutdownSignal through shutdownOnce (a graceful shutdown completing).
void fireShutdownSignalOnce();

// Tells every user, closes every connection, waits for the registry to empty
// and for the session logs, closes the database, "Exiting.", status 0. Runs
// through shutdownOnce; never returns.
[[noreturn]] void immediateShutdownOnce();

// How long immediate shutdown waits between looks at the registry.
inline constexpr auto registryPollInterval = std::chrono::milliseconds(100);

}  // namespace halyx
