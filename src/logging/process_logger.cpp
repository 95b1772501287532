/*
 * Turns log calls into entries on one queue, which a single detached thread empties. Callers
 * format the text, stamp included, on their own thread; push waits for room and queues it, and run
 * takes entries out one by one for handle to write. Destination changes and flush marks travel in
 * the same queue, so they take effect at their exact place among the records. mutex_ guards the
 * state callers and the writer thread share, but it is not held during output.
 */
#include "logging/process_logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "common/assert.hpp"
#include "common/text_format.hpp"
#include "logging/utf8.hpp"
#include "process/clock.hpp"
#include "process/exit.hpp"
#include "process/no_log_section.hpp"
#include "process/settings.hpp"
#include "process/thread_registry.hpp"

namespace halyx {

namespace {

// Compared before an entry is added, so one large entry can carry the backlog past this limit.
constexpr size_t maxBacklogBytes = 16u << 20;

// Writes everything; the errno of a failed write, 0 when all went out.
int writeAllToFd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// One unit of the writer's work; kind decides which of the other fields are read.
struct Entry {
    enum class Kind { record, stdoutBytes, setDestination, flushMark } kind;
    std::string bytes;
    std::string writeFailure;  // stdoutBytes: when not empty, a failed write is logged with it
    LogDestination destination;
    uint64_t flushTicket = 0;
};

// A console line that did not reach standard output is logged, from the
// writer thread (which never waits for room in its own queue).
void reportStdoutFailure(const Entry& entry, int writeErrno) {
    if (writeErrno != 0 && !entry.writeFailure.empty()) {
        logf("%s: write /dev/stdout: %s", entry.writeFailure.c_str(), std::strerror(writeErrno));
    }
}

class LogWriter {
public:
    LogWriter() : destination_(defaultLogDestination()) {
        thread_ = std::thread([this] { run(); });
        // Read before detach, after which thread_ no longer refers to the thread and would give an
        // empty id.
        threadId_ = thread_.get_id();
        thread_.detach();  // lives as long as the process
    }

    void push(Entry entry) {
        HALYX_ASSERT(!inNoLogSection(), "nothing logs while connectionsMutex is held");
        std::unique_lock lock(mutex_);
        // A sink that logs runs on the writer thread, which must never wait for
        // itself to make room.
        if (!onWriterThread()) {
            ++waitingCallers_;
            // The wait gives up mutex_, so the writer can lower backlog_ meanwhile. A waiting
            // caller has no place in the queue yet; entries from others may go ahead of it.
            spaceFreed_.wait(lock, [&] { return backlog_ < maxBacklogBytes; });
            --waitingCallers_;
        }
        backlog_ += entry.bytes.size();
        // Callers see the new destination as soon as it is queued, while destination_ changes only
        // when the writer reaches this entry.
        if (entry.kind == Entry::Kind::setDestination) {
            current_ = entry.destination;
        }
        queue_.push_back(std::move(entry));
        wake_.notify_one();
    }

    LogDestination destination() {
        std::lock_guard lock(mutex_);
        return current_;
    }

    void flush() {
        HALYX_ASSERT(!inNoLogSection(), "nothing logs while connectionsMutex is held");
        if (onWriterThread()) {
            return;  // a sink that logs must not wait for itself
        }
        std::unique_lock lock(mutex_);
        // Ticket and mark are issued under one lock, so marks queue in ticket order. With tickets
        // 7 and 8 outstanding, doneTicket_ reaching 7 releases only the first caller; 8 would
        // satisfy both. The mark carries no bytes and does not wait for room.
        uint64_t ticket = ++lastTicket_;
        Entry mark;
        mark.kind = Entry::Kind::flushMark;
        mark.flushTicket = ticket;
        queue_.push_back(std::move(mark));
        wake_.notify_one();
        flushed_.wait(lock, [&] { return doneTicket_ >= ticket; });
    }

    LoggerBacklog backlog() {
        std::lock_guard lock(mutex_);
        return LoggerBacklog{backlog_, waitingCallers_};
    }

    void setObserver(std::function<void(std::string_view)> observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

    void observe(std::string_view record) {
        // Copied out so the observer runs without mutex_ and may log or replace itself without a
        // deadlock. A copy already taken can still be called after setObserver has returned.
        std::function<void(std::string_view)> observer;
        {
            std::lock_guard lock(mutex_);
            observer = observer_;
        }
        if (observer) {
            observer(record);
        }
    }

private:
    bool onWriterThread() const { return std::this_thread::get_id() == threadId_.load(); }

    void run() {
        RegisteredThread registered("process logger", "writing records");
        for (;;) {
            Entry entry;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                entry = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without mutex_, so callers can go on queueing while a sink or terminal blocks.
            handle(entry);
            {
                std::lock_guard lock(mutex_);
                // Lowered only after handling, so bytes still being written count as backlog.
                // handle takes the entry as const, which keeps this size equal to the one push
                // added.
                backlog_ -= entry.bytes.size();
                if (entry.kind == Entry::Kind::flushMark) {
                    doneTicket_ = entry.flushTicket;
                    flushed_.notify_all();
                }
            }
            spaceFreed_.notify_all();
        }
    }

    void handle(const Entry& entry) {
        switch (entry.kind) {
            case Entry::Kind::record:
                // A sink that calls setLogDestination only queues the change, so this list stays
                // the same during the loop.
                for (const LogSink& sink : destination_.sinks) {
                    sink(entry.bytes);
                }
                break;
            case Entry::Kind::stdoutBytes:
                reportStdoutFailure(entry, writeAllToFd(STDOUT_FILENO, entry.bytes));
                break;
            case Entry::Kind::setDestination:
                // Needs no lock: once the thread has started, nothing but the writer thread
                // touches destination_.
                destination_ = entry.destination;
                break;
            case Entry::Kind::flushMark:
                break;
        }
    }

    std::mutex mutex_;
    // Separate conditions for three kinds of waiter: the writer for work, callers for room, and
    // flush for its ticket.
    std::condition_variable wake_;
    std::condition_variable spaceFreed_;
    std::condition_variable flushed_;
    std::deque<Entry> queue_;
    size_t backlog_ = 0;
    size_t waitingCallers_ = 0;
    uint64_t lastTicket_ = 0;
    uint64_t doneTicket_ = 0;
    LogDestination current_;      // as seen by callers, under mutex_
    LogDestination destination_;  // as used by the writer thread
    std::function<void(std::string_view)> observer_;
    std::thread thread_;
    // Atomic because onWriterThread reads it without mutex_.
    std::atomic<std::thread::id> threadId_;
};

LogWriter& writer() {
    // Never destroyed: the process ends through _exit while it may still run,
    // and exitProcess flushes it first.
    static LogWriter* instance = [] {
        auto* created = new LogWriter();
        addExitFlush(flushLogger);
        return created;
    }();
    return *instance;
}

std::string formatRecord(std::string_view text) {
    std::string record = nowStamp();
    record += ' ';
    record.append(text);
    if (record.empty() || record.back() != '\n') {
        record += '\n';
    }
    return record;
}

// Timestamp, blank, the text and CR LF; a line end the text already has is
// not doubled.
std::string consoleLineText(std::string_view text, bool returnToMargin) {
    // Tested before the lone line feed; otherwise "ready\r\n" would keep its CR and end in
    // "\r\r\n". One line end is removed at most.
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
        text.remove_suffix(2);
    } else if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::string line = returnToMargin ? "\r" : "";
    line += nowStamp();
    line += ' ';
    line.append(text);
    line += "\r\n";
    return line;
}

}  // namespace

LogSink standardErrorSink() {
    // The result is dropped, since logging a failure could send another record to this same sink.
    return [](std::string_view bytes) { (void)writeAllToFd(STDERR_FILENO, bytes); };
}

LogSink standardOutputSink() {
    return [](std::string_view bytes) { (void)writeAllToFd(STDOUT_FILENO, bytes); };
}

LogDestination defaultLogDestination() {
    return LogDestination{{standardErrorSink()}};
}

void setLogDestination(LogDestination destination) {
    Entry entry;
    entry.kind = Entry::Kind::setDestination;
    entry.destination = std::move(destination);
    writer().push(std::move(entry));
}

LogDestination logDestination() {
    return writer().destination();
}

std::string formatStamp(std::time_t when) {
    std::tm parts{};
    // The reentrant form, because callers on several threads format stamps at once.
    localtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &parts);
    return text;
}

std::string nowStamp() {
    return formatStamp(WallClock::to_time_t(wallNow()));
}

void logText(std::string_view text) {
    Entry entry;
    entry.kind = Entry::Kind::record;
    entry.bytes = formatRecord(text);
    // The observer runs on the caller's thread before the record is queued, and before push moves
    // the bytes away.
    writer().observe(entry.bytes);
    writer().push(std::move(entry));
}

void logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vstrFormat(format, args);
    va_end(args);
    // Passed on as plain text, so a percent sign produced by an argument is not formatted again.
    logText(text);
}

void fatalText(std::string_view text) {
    logText(text);
    // The record may still be queued here; the flush registered in writer() lets it out first.
    exitProcess(1);
}

void fatalf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vstrFormat(format, args);
    va_end(args);
    fatalText(text);
}

void writeStdout(std::string_view bytes) {
    Entry entry;
    entry.kind = Entry::Kind::stdoutBytes;
    // Copied, since the caller's bytes may be gone when the writer gets to them. writeFailure
    // stays empty, so a failed write goes unreported.
    entry.bytes.assign(bytes);
    writer().push(std::move(entry));
}

void consoleLine(std::string_view text, bool returnToMargin) {
    writeStdout(consoleLineText(text, returnToMargin));
}

void checkedConsoleLine(std::string_view text, bool returnToMargin) {
    checkedConsoleLine(text, returnToMargin, std::string(boomPrefix()) + "Error writing to stdout");
}

void checkedConsoleLine(std::string_view text, bool returnToMargin, std::string_view failure) {
    Entry entry;
    entry.kind = Entry::Kind::stdoutBytes;
    entry.bytes = consoleLineText(text, returnToMargin);
    // An empty failure text would turn the reporting off.
    entry.writeFailure.assign(failure);
    writer().push(std::move(entry));
}

void consoleNotice(std::string_view text) {
    // The console line is queued ahead of the record. Each takes its own stamp, so the two may
    // differ by a second.
    if (settings.isConsoleLogQuiet) {
        consoleLine(text);
    }
    logText(text);
}

void consoleNotice(std::string_view text, std::string_view stdoutFailure) {
    if (settings.isConsoleLogQuiet) {
        checkedConsoleLine(text, false, stdoutFailure);
    }
    logText(text);
}

void consoleNoticef(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vstrFormat(format, args);
    va_end(args);
    consoleNotice(text);
}

void fatalConsoleNotice(std::string_view text) {
    if (settings.isConsoleLogQuiet) {
        consoleLine(text);
    }
    fatalText(text);
}

void fatalConsoleNoticef(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vstrFormat(format, args);
    va_end(args);
    fatalConsoleNotice(text);
}

void flushLogger() {
    writer().flush();
}

LoggerBacklog loggerBacklog() {
    return writer().backlog();
}

void setLogObserver(std::function<void(std::string_view)> observer) {
    // An empty function ends the observing, as observe tests for one before calling.
    writer().setObserver(std::move(observer));
}

}  // namespace halyx
