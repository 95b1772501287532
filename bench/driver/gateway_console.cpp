/*
 * Drives an operator console through two file descriptors and ends chosen sessions by their listed
 * IDs. Requests enter under a mutex from the caller's side, and a background thread moves them to
 * its own list, reads new console output and sends kills for those that are ready. IDs come from
 * connection list rows, so a request may wait through several passes: one asks for the list, a
 * later one reads it, and then the kill goes out. The mutex covers only the incoming requests and
 * the figures.
 */
#include "driver/gateway_console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "common/clock.hpp"

namespace halyx::bench {

namespace {

// Strips only spaces and carriage returns. The result is a view into the caller's text, so it must
// not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Accepts exactly six digits or lower-case a to f, which lets parseListRow turn away header rows
// and other output that happens to contain bars.
bool isSessionId(std::string_view text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

// How often the connection list is asked for while kills wait for their IDs.
constexpr int64_t kListEveryNanos = 300000000;

}  // namespace

Result<GatewayConsole> openConsole(const std::string& inputPath, const std::string& outputPath) {
    GatewayConsole console;
    // The gateway reads the FIFO already, so the open does not wait.
    console.input.reset(open(inputPath.c_str(), O_WRONLY | O_CLOEXEC));
    if (!console.input.valid()) {
        return errnoError("open " + inputPath, errno);
    }
    console.output.reset(open(outputPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!console.output.valid()) {
        return errnoError("open " + outputPath, errno);
    }
    // Starting at the end keeps output written before the open from being taken for replies or
    // current rows.
    if (lseek(console.output.get(), 0, SEEK_END) < 0) {
        return errnoError("lseek " + outputPath, errno);
    }
    return console;
}

bool sendCommand(GatewayConsole& console, std::string_view line) {
    std::string text(line);
    text += '\n';
    size_t done = 0;
    // A write may take only part of the line, so each round goes on from `done`; an interrupted
    // call is simply repeated.
    while (done < text.size()) {
        ssize_t wrote = write(console.input.get(), text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

std::vector<std::string> readNewLines(GatewayConsole& console) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(console.output.get(), buffer, sizeof buffer);
        if (got <= 0) {
            break;  // at the end of the file for now
        }
        console.partial.append(buffer, static_cast<size_t>(got));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text closed by a newline becomes a line. With "ab\ncd" buffered, "ab" is returned and
    // "cd" stays in `partial` until a later read completes it.
    for (size_t end; (end = console.partial.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.emplace_back(trimmed(std::string_view(console.partial).substr(start, end - start)));
    }
    console.partial.erase(0, start);
    return lines;
}

std::optional<ListedConnection> parseListRow(std::string_view line) {
    line = trimmed(line);
    if (line.size() < 2 || line.front() != '|') {
        return std::nullopt;
    }
    line.remove_prefix(1);
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view id = trimmed(line.substr(0, bar));
    std::string_view details = trimmed(line.substr(bar + 1));
    // The user is whatever precedes the first '@': "| 3fa09c | ann@host -> box |" gives ID 3fa09c
    // and user ann.
    size_t at = details.find('@');
    if (!isSessionId(id) || at == std::string_view::npos) {
        return std::nullopt;
    }
    return ListedConnection{std::string(id), std::string(details.substr(0, at))};
}

ConsoleKiller::ConsoleKiller(GatewayConsole console) : console_(std::move(console)) {
    // Started in the body, when all members are already built, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
}

ConsoleKiller::~ConsoleKiller() {
    stop();
}

// The thread reads `result` through the pointer on later passes, so it must stay valid until the
// request is settled or stop() has returned.
void ConsoleKiller::kill(std::string user, const SessionResult* result, int readyProgress) {
    std::lock_guard lock(mutex_);
    incoming_.push_back({std::move(user), result, readyProgress});
    ++figures_.requested;
}

void ConsoleKiller::stop() {
    stopping_.store(true);
    // The joinable test makes a second call harmless, as when the destructor follows an explicit
    // stop(). Requests still pending by then count as neither sent nor gone.
    if (thread_.joinable()) {
        thread_.join();
    }
}

KillFigures ConsoleKiller::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

void ConsoleKiller::run() {
    while (!stopping_.load()) {
        {
            // The lock is held just long enough to move the requests; `pending_` belongs to this
            // thread, so the console work below runs without blocking kill().
            std::lock_guard lock(mutex_);
            for (Request& request : incoming_) {
                pending_.push_back(std::move(request));
            }
            incoming_.clear();
        }
        readConsole();
        killReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void ConsoleKiller::readConsole() {
    for (const std::string& line : readNewLines(console_)) {
        if (line.find("not found.") != std::string::npos &&
            line.find("Session ID '") != std::string::npos) {
            std::lock_guard lock(mutex_);
            ++figures_.notFound;
            continue;
        }
        auto row = parseListRow(line);
        if (!row) {
            continue;
        }
        // Rows of users nobody asked to kill are dropped, which keeps the map to users with a
        // pending request. A later row for the same user replaces the earlier ID.
        bool wanted = std::any_of(pending_.begin(), pending_.end(), [&](const Request& request) {
            return request.user == row->user;
        });
        if (wanted) {
            listedIds_[row->user] = row->id;
        }
    }
}

void ConsoleKiller::killReady() {
    bool waitingForIds = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const SessionResult& result = *it->result;
        // Checked before readiness, so a session that has already ended is counted as gone and its
        // stored ID forgotten, even if it had reached the wanted progress.
        if (result.finished.load(std::memory_order_acquire) ||
            result.failed.load(std::memory_order_acquire)) {
            std::lock_guard lock(mutex_);
            ++figures_.gone;
            listedIds_.erase(it->user);
            it = pending_.erase(it);
            continue;
        }
        if (result.progress.load(std::memory_order_acquire) < it->readyProgress) {
            ++it;
            continue;
        }
        auto listed = listedIds_.find(it->user);
        if (listed == listedIds_.end()) {
            waitingForIds = true;
            ++it;
            continue;
        }
        // A request gets one attempt and then leaves the list; `sent` rises only when the whole
        // line was written.
        if (sendCommand(console_, "k " + listed->second)) {
            std::lock_guard lock(mutex_);
            ++figures_.sent;
        }
        listedIds_.erase(listed);
        it = pending_.erase(it);
    }
    int64_t now = nowNanos();
    // Passes come about every 50 ms, but the list is requested at most once per 300 ms, and only
    // while a ready session lacks its ID.
    if (waitingForIds && now - lastList_ >= kListEveryNanos) {
        lastList_ = now;
        if (sendCommand(console_, "L")) {
            std::lock_guard lock(mutex_);
            ++figures_.lists;
        }
    }
}

}  // namespace halyx::bench
