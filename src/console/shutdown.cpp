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

std::string prefix(std::string_view p) {
    return std::string(p);
}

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

[[noreturn]] void immediateShutdown() {
    consoleNoticef("%sImmediate shutdown initiated.\r\n", prefix(boomPrefix()).c_str());
    {
        std::lock_guard lock(connectionsMutex);
        for (const auto& [id, record] : connections) {
            bool hasChannel = record->hasChannel;
            if (hasChannel) {
                logf("%sLINKDOWN [%s] %s@%s (link time %s)", prefix(yellowDotPrefix()).c_str(),
                     id.c_str(), escapeForConsole(record->userName).c_str(),
                     record->hostName.c_str(),
                     formatCompactDuration(steadyNow() - record->startTime).c_str());
            }
            record->cancelFunc();
            // Writes the notice (when there is a channel) and closes the SSH
            // connection once it has been sent, on the connection's own loop.
            closeConnectionWithNotice(record, hasChannel ? terminationNotice : "");
        }
    }
    waitForRegistryToEmpty();
    waitForSessionLogs();
    closeDB();
    consoleNoticef("%sExiting.\r\n", prefix(byePrefix()).c_str());
    exitProcess(0);
}

void watchdog() {
    RegisteredThread registered("shutdown watchdog", "waiting for a graceful shutdown");
    waitForShutdownFiringRequest();
    fireShutdownSignalOnce();
    shutdownSignal.wait();
    waitForSessionLogs();
    closeDB();
    consoleNoticef("%sAll connections closed. Exiting.\r\n", prefix(byePrefix()).c_str());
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
