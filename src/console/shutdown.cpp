#include "console/shutdown.hpp"

#include <mutex>
#include <set>
#include <string>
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

// A registered connection the immediate shutdown has not told yet, with its
// LINKDOWN line (empty without a session channel).
struct ShutdownTarget {
    ConnectionPtr record;
    bool hasChannel = false;
    std::string linkDownLine;
};

// Under connectionsMutex: the connections not told yet, now marked as told.
std::vector<ShutdownTarget> untoldTargetsLocked(std::set<ConnectionPtr>& told) {
    std::vector<ShutdownTarget> targets;
    TimePoint now = steadyNow();
    for (const auto& [id, record] : connections) {
        if (!told.insert(record).second) {
            continue;
        }
        ShutdownTarget target{record, record->hasChannel, ""};
        if (target.hasChannel) {
            target.linkDownLine = strFormat(
                "%sLINKDOWN [%s] %s@%s (link time %s)", prefixText(yellowDotPrefix()).c_str(),
                id.c_str(), escapeForConsole(record->userName).c_str(), record->hostName.c_str(),
                formatCompactDuration(now - record->startTime).c_str());
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

// Tells every connection and waits, looking every 100 ms, until each one's
// teardown has taken it out of the registry. The lines are written between
// two holds of the lock, before the connections are told, so each LINKDOWN
// line comes before the TEARDOWN lines of the loops; the notices are posted
// under the lock. A connection that registers while the shutdown waits (its
// handshake was under way) is told at the next look, so it cannot keep the
// process waiting.
void endEveryConnection() {
    std::set<ConnectionPtr> told;
    for (;;) {
        std::vector<ShutdownTarget> targets;
        {
            std::lock_guard lock(connectionsMutex);
            if (connections.empty()) {
                return;
            }
            targets = untoldTargetsLocked(told);
        }
        for (const ShutdownTarget& target : targets) {
            if (target.hasChannel) {
                logText(target.linkDownLine);
            }
        }
        {
            std::lock_guard lock(connectionsMutex);
            for (const ShutdownTarget& target : targets) {
                // The connection's own loop writes the notice and closes once it
                // has been sent; the cancellation, posted after it, cannot
                // overtake it.
                closeConnectionWithNotice(target.record,
                                          target.hasChannel ? terminationNotice : "");
                target.record->cancelFunc();
            }
        }
        std::this_thread::sleep_for(registryPollInterval);
    }
}

[[noreturn]] void immediateShutdown() {
    consoleNoticef("%sImmediate shutdown initiated.\r\n", prefixText(boomPrefix()).c_str());
    endEveryConnection();
    waitForSessionLogs();
    closeDB();
    consoleNoticef("%sExiting.\r\n", prefixText(byePrefix()).c_str());
    exitProcess(0);
}

void watchdog() {
    RegisteredThread registered("shutdown watchdog", "waiting for a graceful shutdown");
    markThreadState(ThreadState::waiting);
    waitForShutdownFiringRequest();
    markThreadActivity(ThreadState::running, "ending the graceful shutdown");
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
