#include "console/kill_commands.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "common/text_format.hpp"
#include "console/shutdown.hpp"
#include "gateway/gateway.hpp"
#include "gateway/registry/registry.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

// A session taken out of the registry, with its link time at that moment.
struct Killed {
    ConnectionPtr record;
    std::chrono::nanoseconds linkTime;
};

// Under connectionsMutex.
std::optional<Killed> takeOutLocked(const std::string& id, TimePoint now) {
    auto it = connections.find(id);
    if (it == connections.end()) {
        return std::nullopt;
    }
    Killed killed{it->second, now - it->second->startTime};
    removeConnectionLocked(id);
    return killed;
}

// What a console line of the kill logs when standard output refuses it.
std::string stdoutFailure() {
    return prefixText(warnPrefix()) + "Error writing to Stdout";
}

void reportKill(const Killed& killed) {
    const Connection& record = *killed.record;
    logf("%sTERMKILL [%s] %s@%s (link time %s)", prefixText(yellowDotPrefix()).c_str(),
         record.ID.c_str(), escapeForConsole(record.userName).c_str(), record.hostName.c_str(),
         formatCompactDuration(killed.linkTime).c_str());
    countOne(adminKillsTotal);
}

// Has each one's loop send the notice (when it has a channel) and close the
// connection once it has gone. Posted under the lock, after the lines, so a
// TERMKILL line comes before the TEARDOWN line of its loop.
void tellKilled(const std::vector<Killed>& killed) {
    std::lock_guard lock(connectionsMutex);
    for (const Killed& one : killed) {
        closeConnectionWithNotice(one.record, one.record->hasChannel ? terminationNotice : "");
    }
}

}  // namespace

void killConnection(const std::string& id) {
    std::optional<Killed> killed;
    {
        std::lock_guard lock(connectionsMutex);
        killed = takeOutLocked(id, steadyNow());
    }
    if (!killed) {
        consoleLine("Session ID '" + id + "' not found.");
        return;
    }
    consoleNotice(
        strFormat("%sKilling connection %s...\r\n", prefixText(skullPrefix()).c_str(), id.c_str()),
        stdoutFailure());
    reportKill(*killed);
    tellKilled({*killed});
}

void killAllConnections() {
    std::vector<Killed> killed;
    {
        std::lock_guard lock(connectionsMutex);
        std::vector<std::string> ids;
        ids.reserve(connections.size());
        for (const auto& [id, record] : connections) {
            ids.push_back(id);
        }
        TimePoint now = steadyNow();
        for (const std::string& id : ids) {
            killed.push_back(*takeOutLocked(id, now));
        }
    }
    if (killed.empty()) {
        consoleLine("No active connections to kill.", true);
        return;
    }
    consoleLine(strFormat("%sKilling all %zu active connections...",
                          prefixText(skullPrefix()).c_str(), killed.size()),
                true);
    for (const Killed& one : killed) {
        if (settings.isConsoleLogQuiet) {
            checkedConsoleLine(
                prefixText(skullPrefix()) + "Killing connection " + one.record->ID + "...", false,
                stdoutFailure());
        }
        reportKill(one);
    }
    tellKilled(killed);
    consoleLine(prefixText(alertPrefix()) + "All active connections killed.", true);
}

}  // namespace halyx
