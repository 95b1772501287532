#include "console/console_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/lifecycle.hpp"

namespace halyx {

namespace {

// Reads standard input line by line. Only the end of input acts for now:
// it starts the immediate shutdown (unless a graceful shutdown is pending).
void handleConsoleInput() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            logf("%sConsole read error: %s", std::string(boomPrefix()).c_str(), strerror(errno));
            return;
        }
        if (gracefulShutdownMode.load() != 0) {
            return;
        }
        logf("%sConsole EOF, initiating immediate shutdown.\r\n",
             std::string(boomPrefix()).c_str());
        immediateShutdownOnce();
    }
}

}  // namespace

void startAdminConsole() {
    std::thread(handleConsoleInput).detach();
}

}  // namespace halyx
