// The process-wide lifecycle: the mode flags, the shutdown signal, the
// once-guard every shutdown passes, and the entries to the shutdown paths that
// every layer may call. The shutdown control itself sits above the gateway
// (console/shutdown), and installs what only it can do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace halyx {

extern std::atomic<uint32_t> gracefulShutdownMode;
extern std::atomic<uint32_t> denyNewConnectionsMode;

// A close-once event: firing releases every waiter at once and for good.
class ShutdownSignal {
public:
    void fire();
    bool fired() const;
    void wait() const;
    // True when fired within the timeout.
    bool waitFor(std::chrono::milliseconds timeout) const;
    // Runs callback once when the signal fires (at once when it has): on the
    // firing thread, so it must not block (a ClockWaiter's notify, say).
    void callWhenFired(std::function<void()> callback);
};
extern ShutdownSignal shutdownSignal;

// The guard that lets exactly one shutdown path run: the completion of a
// graceful shutdown, or the immediate shutdown.
std::once_flag& shutdownOnce();

// Fires shutdownSignal through shutdownOnce (a graceful shutdown completing).
// May wait while the immediate shutdown holds the guard: never on a loop.
void fireShutdownSignalOnce();

// From a connection teardown (a loop thread) that emptied the registry during
// a graceful shutdown: asks the shutdown watchdog's thread to fire, never waits.
void fireGracefulShutdownFromTeardown();
// The watchdog's wait: returns once a teardown asked for the firing, or the
// signal has fired.
void waitForShutdownFiringRequest();

// The immediate shutdown (tell every user, close every connection, wait for
// the logs, exit). The shutdown control installs it at startup.
void setImmediateShutdown(std::function<void()> shutdown);
// Adds a step that the immediate shutdown runs first, inside shutdownOnce and
// before the installed shutdown, in the order added: for a layer that must act
// as the shutdown begins (the mDNS goodbyes). Steps must not wait long.
void addImmediateShutdownStep(std::function<void()> step);
// Runs the installed immediate shutdown through shutdownOnce; never returns
// (another path holding the guard ends the process).
[[noreturn]] void immediateShutdownOnce();

}  // namespace halyx
