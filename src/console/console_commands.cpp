#include "console/console_commands.hpp"

#include <mutex>
#include <optional>

#include "access/access_lists.hpp"
#include "console/command_names.hpp"
#include "console/kill_commands.hpp"
#include "console/mode_toggles.hpp"
#include "console/shutdown.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

void killCommand(const std::vector<std::string>& fields) {
    KillTarget target = killTargetOf(fields);
    switch (target.kind) {
        case KillTarget::Kind::missing:
            consoleLine("Error: Session ID or '*' required for 'k' command.");
            break;
        case KillTarget::Kind::all:
            killAllConnections();
            break;
        case KillTarget::Kind::one:
            killConnection(target.id);
            break;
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
    std::optional<ConsoleCommand> command = consoleCommandNamed(fields[0]);
    if (!command) {
        return false;
    }
    switch (*command) {
        case ConsoleCommand::denyToggle:
            toggleDenyNewConnections();
            break;
        case ConsoleCommand::kill:
            killCommand(fields);
            break;
        case ConsoleCommand::gracefulShutdown:
            toggleGracefulShutdown();
            break;
        case ConsoleCommand::immediateShutdown:
            immediateShutdownOnce();
            break;
        case ConsoleCommand::reload:
            reloadCommand();
            break;
        default:
            return false;  // a report command
    }
    return true;
}

}  // namespace halyx
