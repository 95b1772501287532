#include "console/report_commands.hpp"

#include <mutex>
#include <optional>
#include <string_view>

#include "console/command_names.hpp"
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
    std::optional<ConsoleCommand> command = consoleCommandNamed(fields[0]);
    if (!command) {
        return false;
    }
    switch (*command) {
        case ConsoleCommand::help:
            showHelp();
            break;
        case ConsoleCommand::configuration:
            listConfiguration();
            break;
        case ConsoleCommand::tasks:
            listTasks();
            break;
        case ConsoleCommand::connectionsShortened:
            listConnections(true);
            break;
        case ConsoleCommand::connectionsWhole:
            listConnections(false);
            break;
        case ConsoleCommand::statistics:
            showStats();
            break;
        case ConsoleCommand::version:
            versionCommand();
            break;
        case ConsoleCommand::xyzzy:
            consoleNotice(std::string(easterEggPrefix()) + "Nothing happens.\r\n");
            break;
        case ConsoleCommand::xyzzyShouted:
            consoleNotice(std::string(easterEggPrefix()) + "NOTHING HAPPENS.\r\n");
            break;
        default:
            return false;  // a control command
    }
    return true;
}

}  // namespace halyx
