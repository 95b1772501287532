// Starts the gateway binary, reads its output until a wanted text shows up, and
// kills it at the end: for starts that, when they succeed, never end by
// themselves.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process_runner.hpp"

extern char** environ;

namespace halyx::test {

class RunningProxy {
public:
    // With stdinPath the gateway reads that file (or directory) as its
    // standard input instead of a pipe from the test.
    explicit RunningProxy(const std::vector<std::string>& args,
                          const std::string& program = proxyBinary(),
                          const std::string& stdinPath = "") {
        int inPipe[2], outPipe[2], errPipe[2];
        if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
            pipe2(errPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinPath.empty()) {
            posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argStrings) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envStrings = plainConsoleEnvironment();
        std::vector<char*> envp;
        for (std::string& entry : envStrings) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        int rc =
            posix_spawn(&pid_, argStrings[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(inPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        stdinFd_ = inPipe[1];  // kept open: the end of standard input would stop the console
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn failed");
        }
    }

    ~RunningProxy() {
        kill();
        for (int fd : {stdinFd_, outFd_, errFd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    RunningProxy(const RunningProxy&) = delete;
    RunningProxy& operator=(const RunningProxy&) = delete;

    // Reads until wanted appears in standard output or standard error, the
    // process ends, or the time is up. True when it appeared.
    bool waitFor(const std::string& wanted,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        return waitUntil(
            [&] {
                return out.find(wanted) != std::string::npos ||
                       err.find(wanted) != std::string::npos;
            },
            limit);
    }

    // The same, until wanted has appeared count times in one of the two.
    bool waitForCount(const std::string& wanted, size_t count,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        return waitUntil(
            [&] { return occurrences(out, wanted) >= count || occurrences(err, wanted) >= count; },
            limit);
    }

    // Reads until done() holds (it is asked after every read), the process
    // ends, or the time is up. True when it held.
    template <class Done>
    bool waitUntil(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || (outFd_ < 0 && errFd_ < 0)) {
                return false;
            }
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                return false;
            }
            readReady(fds[0], outFd_, out);
            readReady(fds[1], errFd_, err);
        }
        return true;
    }

    // Reads standard error alone until wanted appears in it (standard output
    // is left unread, as by an operator who has stopped reading).
    bool waitForErr(const std::string& wanted,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        return waitForErrUntil(
            [&](const std::string& text) { return text.find(wanted) != std::string::npos; }, limit);
    }

    // The same, until done says so about what standard error holds.
    bool waitForErrUntil(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(err)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || errFd_ < 0) {
                return false;
            }
            pollfd fds[1] = {{errFd_, POLLIN, 0}};
            if (poll(fds, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                return false;
            }
            readReady(fds[0], errFd_, err);
        }
        return true;
    }

    // Writes to the gateway's standard input (the console's command lines).
    bool writeStdin(const std::string& bytes) {
        size_t written = 0;
        while (stdinFd_ >= 0 && written < bytes.size()) {
            ssize_t n = ::write(stdinFd_, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            written += static_cast<size_t>(n);
        }
        return written == bytes.size();
    }

    // Whether the process still runs (it has not exited or been killed).
    bool running() {
        if (pid_ < 0) {
            return false;
        }
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    pid_t pid() const { return pid_; }

    // Waits until the gateway has its own handlers for SIGTERM, SIGINT and
    // SIGHUP (until then they keep their default actions).
    bool waitForSignalHandlers(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const uint64_t wanted =
            (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
            size_t at = status.find("SigCgt:\t");
            if (at != std::string::npos &&
                (std::stoull(status.substr(at + 8, 16), nullptr, 16) & wanted) == wanted) {
                return true;
            }
            poll(nullptr, 0, 10);
        }
        return false;
    }

    void sendSignal(int number) {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

    // What the gateway has written to standard output and nobody has read yet.
    int unreadStdoutBytes() const {
        int pending = 0;
        if (outFd_ < 0 || ioctl(outFd_, FIONREAD, &pending) != 0) {
            return -1;
        }
        return pending;
    }

    // What the gateway has written to standard error and nobody has read yet.
    int unreadStderrBytes() const {
        int pending = 0;
        if (errFd_ < 0 || ioctl(errFd_, FIONREAD, &pending) != 0) {
            return -1;
        }
        return pending;
    }

    // Sets the capacity of the pipe of the gateway's standard error (at least
    // a page); false when the pipe holds more than that or the call fails.
    bool setStderrPipeSize(int bytes) {
        return errFd_ >= 0 && fcntl(errFd_, F_SETPIPE_SZ, bytes) >= bytes;
    }

    // Closes the reading end of the gateway's standard error: its later
    // writes there fail.
    void closeStderr() {
        if (errFd_ >= 0) {
            close(errFd_);
            errFd_ = -1;
        }
    }

    // Closes the gateway's standard input (the console sees its end).
    void closeStdin() {
        if (stdinFd_ >= 0) {
            close(stdinFd_);
            stdinFd_ = -1;
        }
    }

    // Closes the reading end of the gateway's standard output: its later
    // writes there fail.
    void closeStdout() {
        if (outFd_ >= 0) {
            close(outFd_);
            outFd_ = -1;
        }
    }

    // Waits for the process to end, reading its output meanwhile; returns its
    // exit status, or -1 when it was killed or the time ran out.
    int waitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            poll(fds, 2, 20);
            readReady(fds[0], outFd_, out);
            readReady(fds[1], errFd_, err);
        }
        return -1;
    }

    std::string out;
    std::string err;

private:
    void drain() {
        for (int round = 0; round < 1000 && (outFd_ >= 0 || errFd_ >= 0); ++round) {
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) {
                return;
            }
            readReady(fds[0], outFd_, out);
            readReady(fds[1], errFd_, err);
        }
    }

public:
    // How often wanted occurs in text, without overlaps.
    static size_t occurrences(const std::string& text, const std::string& wanted) {
        size_t found = 0;
        for (size_t at = text.find(wanted); at != std::string::npos;
             at = text.find(wanted, at + wanted.size())) {
            ++found;
        }
        return found;
    }

private:
    // This environment without the UTF-8 switches: with standard output a pipe,
    // every message prefix is empty.
    static std::vector<std::string> plainConsoleEnvironment() {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text = *entry;
            if (text.rfind("PROXY_FORCE_UTF8=", 0) != 0 &&
                text.rfind("PROXY_FORCE_NO_UTF8=", 0) != 0) {
                entries.push_back(text);
            }
        }
        return entries;
    }

    static void readReady(const pollfd& ready, int& fd, std::string& into) {
        if (fd < 0 || ready.revents == 0) {
            return;
        }
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
};

}  // namespace halyx::test
