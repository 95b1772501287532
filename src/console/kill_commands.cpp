#include "console/kill_commands.hpp"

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

std::string prefix(std::string_view p) {
    return std::string(p);
}

// Under connectionsMutex: takes the record out of the registry and has its
// loop send the notice (when it has a channel) and close the connection.
ConnectionPtr takeOutLocked(const std::string& id) {
    auto it = connections.find(id);
    if (it == connections.end()) {
        return nullptr;
    }
    ConnectionPtr record = it->second;
    removeConnectionLocked(id);
    closeConnectionWithNotice(record, record->hasChannel ? terminationNotice : "");
    return record;
}

void reportKill(const Connection& record) {
    logf("%sTERMKILL [%s] %s@%s (link time %s)", prefix(yellowDotPrefix()).c_str(),
         record.ID.c_str(), escapeForConsole(record.userName).c_str(), record.hostName.c_str(),
         formatCompactDuration(steadyNow() - record.startTime).c_str());
    countOne(adminKillsTotal);
}

}  // namespace

void killConnection(const std::string& id) {
    ConnectionPtr record;
    {
        std::lock_guard lock(connectionsMutex);
        record = takeOutLocked(id);
    }
    if (!record) {
        consoleLine("Session ID '" + id + "' not found.");
        return;
    }
    consoleNoticef("%sKilling connection %s...\r\n", prefix(skullPrefix()).c_str(), id.c_str());
    reportKill(*record);
}

void killAllConnections() {
    std::vector<ConnectionPtr> killed;
    {
        std::lock_guard lock(connectionsMutex);
        std::vector<std::string> ids;
        ids.reserve(connections.size());
        for (const auto& [id, record] : connections) {
            ids.push_back(id);
        }
        for (const std::string& id : ids) {
            killed.push_back(takeOutLocked(id));
        }
    }
    if (killed.empty()) {
        consoleLine("No active connections to kill.", true);
        return;
    }
    consoleLine(strFormat("%sKilling all %zu active connections...", prefix(skullPrefix()).c_str(),
                          killed.size()),
                true);
    for (const ConnectionPtr& record : killed) {
        if (settings.isConsoleLogQuiet) {
            consoleLine(prefix(skullPrefix()) + "Killing connection " + record->ID + "...");
        }
        reportKill(*record);
    }
    consoleLine(prefix(alertPrefix()) + "All active connections killed.", true);
}

}  // namespace halyx
