#include "console/console_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "console/console_commands.hpp"
#include "console/console_input.hpp"
#include "console/report_commands.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/lifecycle.hpp"
#include "process/thread_registry.hpp"

namespace halyx {

namespace {

void unknownCommand(const std::string& command) {
    checkedConsoleLine("Unknown command: " + command);
}

}  // namespace

void runConsoleCommandLine(std::string_view line) {
    std::vector<std::string> fields = splitConsoleFields(line);
    if (fields.empty()) {
        return;
    }
    markThreadActivity(ThreadState::running, "running the command " + fields[0]);
    if (!runReportCommand(fields) && !runControlCommand(fields)) {
        unknownCommand(fields[0]);
    }
}

namespace {

void endOfInput() {
    if (gracefulShutdownMode.load() != 0) {
        return;  // the graceful shutdown goes on
    }
    logf("%sConsole EOF, initiating immediate shutdown.\r\n", std::string(boomPrefix()).c_str());
    immediateShutdownOnce();
}

// Reads standard input and runs every complete line, in order. Ends at the end
// of input (an unfinished last line is not run) or at a read error.
void handleConsoleInput() {
    RegisteredThread registered("admin console", "reading commands");
    ConsoleLineBuffer lines;
    char buffer[4096];
    for (;;) {
        markThreadActivity(ThreadState::waiting, "reading commands");
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            for (const std::string& line : lines.feed({buffer, static_cast<size_t>(n)})) {
                runConsoleCommandLine(line);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            logf("%sConsole read error: read /dev/stdin: %s", std::string(boomPrefix()).c_str(),
                 std::strerror(errno));
            return;
        }
        endOfInput();
        return;
    }
}

}  // namespace

void startAdminConsole() {
    std::thread(handleConsoleInput).detach();
}

}  // namespace halyx
