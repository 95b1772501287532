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

bool isFieldSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

std::vector<std::string> splitFields(std::string_view line) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isFieldSpace(line[i])) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && !isFieldSpace(line[i])) {
            ++i;
        }
        if (i > start) {
            fields.emplace_back(line.substr(start, i - start));
        }
    }
    return fields;
}

void reloadCommand() {
    static std::mutex reloading;
    std::lock_guard lock(reloading);
    if (settings.blacklistFile.empty() && settings.whitelistFile.empty()) {
        consoleLine(std::string(alertPrefix()) + "Reload requested but no lists enabled.");
    }
    reloadLists();
}

void runConsoleLine(std::string_view line) {
    std::vector<std::string> fields = splitFields(line);
    if (fields.empty()) {
        return;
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
        consoleLine("Unknown command: " + command);
    }
}

}  // namespace halyx
