/*
 * Runs a child program with its standard streams on pipes and serves all three from one poll loop,
 * so that a full pipe in one direction does not stall the others. runProcess builds the
 * environment and arguments, spawns the child, feeds it stdinText once the awaited output has
 * come, collects both outputs until they end or the deadline passes, and then reaps it. The
 * remaining helpers give tests a port, a temporary directory bound to an object's life, and
 * whole-file reads and writes.
 */
#include "support/process_runner.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace halyx::test {

namespace {

// Applies unsetEnv before env, so a name in both ends up set. The map keeps one entry per name.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // Only the first '=' splits: "A=b=c" gives the name "A" and the value "b=c". An entry
        // without one is dropped.
        size_t eq = text.find('=');
        if (eq != std::string::npos) {
            merged[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const std::string& name : options.unsetEnv) {
        merged.erase(name);
    }
    for (const auto& [name, value] : options.env) {
        merged[name] = value;
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) {
        out.push_back(name + "=" + value);
    }
    return out;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; the dup2 copies at 0, 1 and
    // 2 do not carry the flag. A child that inherited the write end of its own input would never
    // see that input end.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    // These pointers lead into argStrings, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = buildEnvironment(options);
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    // No PATH search takes place, so program has to be a path. The error comes back as the result,
    // not in errno.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends; while it held a write end, reading that output would
    // never reach its end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error(std::string("posix_spawn failed: ") + strerror(rc));
    }

    ProcessResult result;
    int stdinFd = inPipe[1];
    size_t stdinOffset = 0;
    if (options.stdinText.empty() && !options.keepStdinOpen) {
        close(stdinFd);
        stdinFd = -1;
    } else {
        // POLLOUT promises room for some bytes only. A blocking write of a longer text could hang
        // here while the child waits for its own output to be read.
        fcntl(stdinFd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool outOpen = true, errOpen = true;
    // The end of both outputs finishes the loop, not the child's exit.
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates, so less than a millisecond left already counts as the timeout.
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int count = 0;
        if (outOpen)
            fds[count++] = {outPipe[0], POLLIN, 0};
        if (errOpen)
            fds[count++] = {errPipe[0], POLLIN, 0};
        // Standard input is polled only while there is text to send and stdinAfter has been seen;
        // otherwise its constant readiness would make the loop spin. An empty stdinAfter is found
        // at once.
        bool wantStdin = stdinFd >= 0 && stdinOffset < options.stdinText.size() &&
                         result.out.find(options.stdinAfter) != std::string::npos;
        if (wantStdin)
            fds[count++] = {stdinFd, POLLOUT, 0};
        int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < count; ++i) {
            // A hang-up sets revents too; the read below then returns 0 and marks that output as
            // ended.
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == stdinFd) {
                ssize_t n = write(stdinFd, options.stdinText.data() + stdinOffset,
                                  options.stdinText.size() - stdinOffset);
                if (n > 0)
                    stdinOffset += static_cast<size_t>(n);
                if (n < 0 || stdinOffset == options.stdinText.size()) {
                    if (!options.keepStdinOpen) {
                        close(stdinFd);
                        stdinFd = -1;
                    }
                }
                continue;
            }
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (fds[i].fd == outPipe[0])
                    outOpen = false;
                else
                    errOpen = false;
                continue;
            }
            (fds[i].fd == outPipe[0] ? result.out : result.err)
                .append(buffer, static_cast<size_t>(n));
        }
    }
    // Still open after keepStdinOpen or unsent text. It is closed before waitpid, since the child
    // may be waiting for the end of its input.
    if (stdinFd >= 0)
        close(stdinFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a timeout exitStatus stays -1, even if the child exited just before the kill; normally
    // signal then holds SIGKILL.
    if (WIFEXITED(status) && !result.timedOut) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string proxyBinary() {
    return HALYX_BINARY;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Nothing
// reserves the port after the close.
int freeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halyx-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Make everything removable first: tests chmod files to provoke errors.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator yields a directory before it descends into it, so the rights added here
        // take effect in time for the descent.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace halyx::test
