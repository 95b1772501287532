#include "console/report_commands.hpp"

#include <mutex>
#include <string_view>

#include "console/console_reports.hpp"
#include "logging/console_log.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"

namespace halyx {

namespace {

std::mutex versionHooksMutex;
VersionReportHooks versionHooks;

VersionReportHooks installedVersionReport() {
    std::lock_guard lock(versionHooksMutex);
    return versionHooks;
}

bool isOneOf(std::string_view command, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        if (command == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

void installVersionReport(VersionReportHooks hooks) {
    std::lock_guard lock(versionHooksMutex);
    versionHooks = std::move(hooks);
}

void versionCommand() {
    VersionReportHooks hooks = installedVersionReport();
    writeStdout("\r\n");
    // Every record of every thread goes to the temporary destination meanwhile;
    // a console log rollover waits until the destination is back.
    withLogOnStandardOutput([&] {
        if (hooks.logVersionLine) {
            hooks.logVersionLine();
        }
        writeStdout("\r\n");
        if (hooks.versionTable) {
            writeStdout(hooks.versionTable());
        }
        writeStdout("\r\n");
    });
}

bool runReportCommand(const std::vector<std::string>& fields) {
    if (fields.empty()) {
        return false;
    }
    std::string_view command = fields[0];
    if (isOneOf(command, {"?", "h", "H"})) {
        showHelp();
    } else if (isOneOf(command, {"c", "C"})) {
        listConfiguration();
    } else if (isOneOf(command, {"cg", "cG", "Cg", "CG"})) {
        listTasks();
    } else if (command == "l") {
        listConnections(true);
    } else if (command == "L") {
        listConnections(false);
    } else if (isOneOf(command, {"s", "S"})) {
        showStats();
    } else if (isOneOf(command, {"v", "V"})) {
        versionCommand();
    } else if (command == "xyzzy") {
        consoleNotice(std::string(easterEggPrefix()) + "Nothing happens.\r\n");
    } else if (command == "XYZZY") {
        consoleNotice(std::string(easterEggPrefix()) + "NOTHING HAPPENS.\r\n");
    } else {
        return false;
    }
    return true;
}

}  // namespace halyx
