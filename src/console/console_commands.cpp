#include "console/console_commands.hpp"

#include <mutex>

#include "access/access_lists.hpp"
#include "console/kill_commands.hpp"
#include "console/mode_toggles.hpp"
#include "console/shutdown.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

void killCommand(const std::vector<std::string>& fields) {
    if (fields.size() < 2) {
        consoleLine("Error: Session ID or '*' required for 'k' command.");
        return;
    }
    if (fields[1] == "*") {
        killAllConnections();
    } else {
        killConnection(fields[1]);
    }
}

}  // namespace

void reloadCommand() {
    static std::mutex reloading;
    std::lock_guard lock(reloading);
    if (settings.blacklistFile.empty() && settings.whitelistFile.empty()) {
        checkedConsoleLine(std::string(alertPrefix()) + "Reload requested but no lists enabled.");
    }
    reloadLists();
}

bool runControlCommand(const std::vector<std::string>& fields) {
    if (fields.empty()) {
        return false;
    }
    const std::string& command = fields[0];
    if (command == "d" || command == "D") {
        toggleDenyNewConnections();
    } else if (command == "k" || command == "K") {
        killCommand(fields);
    } else if (command == "q") {
        toggleGracefulShutdown();
    } else if (command == "Q") {
        immediateShutdownOnce();
    } else if (command == "r" || command == "R") {
        reloadCommand();
    } else {
        return false;
    }
    return true;
}

}  // namespace halyx
