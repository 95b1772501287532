#include "console/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "console/console_commands.hpp"
#include "console/shutdown.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/thread_registry.hpp"

namespace halyx {

namespace {

// The handler only hands the signal number to the thread below.
int signalWriteFd = -1;

void onSignal(int number) {
    int savedErrno = errno;
    auto byte = static_cast<unsigned char>(number);
    ssize_t ignored = ::write(signalWriteFd, &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

void actOnSignals(int readFd) {
    RegisteredThread registered("signals", "waiting for SIGTERM, SIGINT or SIGHUP");
    markThreadState(ThreadState::waiting);
    for (;;) {
        unsigned char number = 0;
        ssize_t n = ::read(readFd, &number, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        if (number == SIGHUP) {
            markThreadActivity(ThreadState::running, "reloading the address lists");
            reloadCommand();
            markThreadActivity(ThreadState::waiting, "waiting for SIGTERM, SIGINT or SIGHUP");
        } else {
            markThreadActivity(ThreadState::running, "shutting down");
            immediateShutdownOnce();
        }
    }
}

}  // namespace

void startSignalHandling() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        logf("%sCannot handle signals: %s", std::string(warnPrefix()).c_str(), strerror(errno));
        return;
    }
    // A full pipe drops a signal rather than block the thread it arrived on.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    signalWriteFd = fds[1];
    std::thread(actOnSignals, fds[0]).detach();

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(number, &action, nullptr);
    }
}

}  // namespace halyx
