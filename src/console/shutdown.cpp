#include "console/shutdown.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include "common/text_format.hpp"
#include "gateway/gateway.hpp"
#include "gateway/registry/registry.hpp"
#include "logging/process_logger.hpp"
#include "logging/session_log_wait.hpp"
#include "logging/utf8.hpp"
#include "process/exit.hpp"
#include "process/thread_registry.hpp"
#include "stats/database_common.hpp"

namespace halyx {

namespace {

void waitForRegistryToEmpty() {
    for (;;) {
        {
            std::lock_guard lock(connectionsMutex);
            if (connections.empty()) {
                return;
            }
        }
        std::this_thread::sleep_for(registryPollInterval);
    }
}

// What the immediate shutdown does to one connection, decided under the lock.
struct ShutdownTarget {
    ConnectionPtr record;
    bool hasChannel = false;
    std::string linkDownLine;  // empty without a session channel
};

std::vector<ShutdownTarget> shutdownTargets() {
    std::vector<ShutdownTarget> targets;
    std::lock_guard lock(connectionsMutex);
    for (const auto& [id, record] : connections) {
        ShutdownTarget target{record, record->hasChannel, ""};
        if (target.hasChannel) {
            target.linkDownLine = strFormat(
                "%sLINKDOWN [%s] %s@%s (link time %s)", prefixText(yellowDotPrefix()).c_str(),
                id.c_str(), escapeForConsole(record->userName).c_str(), record->hostName.c_str(),
                formatCompactDuration(steadyNow() - record->startTime).c_str());
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

[[noreturn]] void immediateShutdown() {
    consoleNoticef("%sImmediate shutdown initiated.\r\n", prefixText(boomPrefix()).c_str());
    // The lines are built under the lock and written after it; all of them
    // before the first connection is told, so each LINKDOWN line comes before
    // the TEARDOWN lines of the loops.
    std::vector<ShutdownTarget> targets = shutdownTargets();
    for (const ShutdownTarget& target : targets) {
        if (target.hasChannel) {
            logText(target.linkDownLine);
        }
    }
    for (const ShutdownTarget& target : targets) {
        target.record->cancelFunc();
        // Writes the notice (when there is a channel) and closes the SSH
        // connection once it has been sent, on the connection's own loop.
        closeConnectionWithNotice(target.record, target.hasChannel ? terminationNotice : "");
    }
    waitForRegistryToEmpty();
    waitForSessionLogs();
    closeDB();
    consoleNoticef("%sExiting.\r\n", prefixText(byePrefix()).c_str());
    exitProcess(0);
}

void watchdog() {
    RegisteredThread registered("shutdown watchdog", "waiting for a graceful shutdown");
    waitForShutdownFiringRequest();
    fireShutdownSignalOnce();
    shutdownSignal.wait();
    waitForSessionLogs();
    closeDB();
    consoleNoticef("%sAll connections closed. Exiting.\r\n", prefixText(byePrefix()).c_str());
    exitProcess(0);
}

}  // namespace

void startShutdownWatchdog() {
    std::thread(watchdog).detach();
}

void installShutdownControl() {
    setImmediateShutdown(immediateShutdown);
}

}  // namespace halyx
