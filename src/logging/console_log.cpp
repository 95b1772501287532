#include "logging/console_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "common/text_format.hpp"
#include "logging/compress.hpp"
#include "logging/emoji_stripper.hpp"
#include "logging/log_directories.hpp"
#include "logging/log_file.hpp"
#include "logging/utf8.hpp"
#include "process/clock.hpp"
#include "process/lifecycle.hpp"
#include "process/settings.hpp"
#include "process/thread_registry.hpp"

namespace halyx {

std::mutex consoleLogMutex;

namespace {

// One day's file. The logger's writer thread writes to it through the sink;
// the rotation closes it once the writer has moved on, and a write that still
// arrives after that is dropped rather than sent to a reused descriptor.
struct ConsoleLogFile {
    std::string path;
    std::mutex mutex;
    LogFile file;
};
using ConsoleLogFilePtr = std::shared_ptr<ConsoleLogFile>;

// Guarded by consoleLogMutex.
ConsoleLogFilePtr consoleLogFile;
std::string lastLogDate;

std::tm localParts(std::time_t t) {
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts;
}

std::string parentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

CountingWriter consoleLogFileWriter(ConsoleLogFilePtr target) {
    return [target = std::move(target)](std::string_view bytes) -> Result<size_t> {
        std::lock_guard lock(target->mutex);
        Status written = target->file.write(bytes);
        if (!written) {
            return written.error();
        }
        return bytes.size();
    };
}

LogSink strippedFileSink(ConsoleLogFilePtr target) {
    return emojiStrippingSink(emojiStripperWriter{consoleLogFileWriter(std::move(target))});
}

// The logger's destination with the console log in its current mode.
LogDestination consoleLogDestination(const ConsoleLogFilePtr& target) {
    if (settings.isConsoleLogQuiet) {
        return LogDestination{{strippedFileSink(target)}};
    }
    return LogDestination{{standardOutputSink(), strippedFileSink(target)}};
}

Status closeConsoleLogFile(ConsoleLogFile& target) {
    std::lock_guard lock(target.mutex);
    return target.file.close();
}

// Creates the file with exactly the --log-perm bits, or opens an existing one
// of the same day for appending.
Result<LogFile> openConsoleLogForAppend(const std::string& path) {
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, settings.logPerm);
    if (fd >= 0) {
        if (::fchmod(fd, settings.logPerm) != 0) {
            Error error = errnoError("chmod " + path, errno);
            ::close(fd);
            return error;
        }
        return LogFile(fd);
    }
    if (errno == EEXIST) {
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        return errnoError("open " + path, errno);
    }
    return LogFile(fd);
}

// Still under consoleLogMutex.
void disableConsoleLogging(const std::string& message) {
    consoleLine(std::string(warnPrefix()) + message);
    settings.isConsoleLogQuiet = false;
    settings.consoleLog.clear();
    // Records queued for the file before the switch still reach it; it is
    // closed once the logger has moved on.
    setLogDestination(LogDestination{{standardOutputSink()}});
    if (consoleLogFile) {
        flushLogger();
        (void)closeConsoleLogFile(*consoleLogFile);
        consoleLogFile.reset();
    }
    consoleLine(std::string(alertPrefix()) + "Console logging disabled.");
}

void closeAndCompressPrevious(const ConsoleLogFilePtr& previous, const std::string& current) {
    // The old file gets every record queued before the switch.
    flushLogger();
    Status closed = closeConsoleLogFile(*previous);
    if (!closed) {
        consoleLine(std::string(warnPrefix()) +
                    "Error closing previous console log file: " + closed.error().message);
    }
    // Compressing would remove the file now in use when both name the same day.
    if (!settings.noCompress && previous->path != current) {
        compressLogFile(previous->path);
    }
}

}  // namespace

std::string getConsoleLogPath(std::time_t t) {
    std::tm parts = localParts(t);
    return settings.logDir + strFormat("/%04d/%02d/%02d/console.log", parts.tm_year + 1900,
                                       parts.tm_mon + 1, parts.tm_mday);
}

std::string consoleLogDateText(std::time_t t) {
    std::tm parts = localParts(t);
    return strFormat("%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

void rotateConsoleLogAt(std::time_t t) {
    ConsoleLogFilePtr previous;
    std::string path;
    {
        std::lock_guard lock(consoleLogMutex);
        path = getConsoleLogPath(t);
        Status made = makeLogDirectories(parentDirectory(path), settings.logDirPerm);
        if (!made) {
            disableConsoleLogging("ERROR: Failed to create console log directory: " +
                                  made.error().message);
            return;
        }
        Result<LogFile> opened = openConsoleLogForAppend(path);
        if (!opened) {
            disableConsoleLogging("ERROR: Failed to open new console log file: " +
                                  opened.error().message);
            return;
        }
        auto next = std::make_shared<ConsoleLogFile>();
        next->path = path;
        next->file = std::move(opened.value());
        previous = std::move(consoleLogFile);
        consoleLogFile = next;
        lastLogDate = consoleLogDateText(t);
        setLogDestination(consoleLogDestination(next));
    }
    if (previous) {
        closeAndCompressPrevious(previous, path);
    }
}

bool checkConsoleLogDate(std::time_t now) {
    {
        std::lock_guard lock(consoleLogMutex);
        if (consoleLogDateText(now) == lastLogDate) {
            return false;
        }
    }
    logf("%sDate changed, rotating console log.", std::string(bellPrefix()).c_str());
    rotateConsoleLogAt(now);
    return true;
}

ConsoleLogDateCheck::ConsoleLogDateCheck() : waiter_(std::make_shared<ClockWaiter>()) {
    std::shared_ptr<ClockWaiter> waiter = waiter_;
    shutdownSignal.callWhenFired([waiter] { waiter->notify(); });
}

bool ConsoleLogDateCheck::ended() const {
    return stopping_.load() || shutdownSignal.fired();
}

void ConsoleLogDateCheck::run() {
    // A fixed rate from the start, not aligned to midnight; a look that
    // comes late does not bring the next one forward.
    TimePoint next = steadyNow() + consoleLogDateCheckInterval;
    for (;;) {
        markThreadActivity(ThreadState::waiting, "waiting for the next look at the date");
        while (!ended() && steadyNow() < next) {
            waiter_->waitUntil(next);
        }
        if (ended()) {
            return;
        }
        markThreadActivity(ThreadState::running, "looking at the date");
        checkConsoleLogDate(WallClock::to_time_t(wallNow()));
        while (next <= steadyNow()) {
            next += consoleLogDateCheckInterval;
        }
    }
}

void ConsoleLogDateCheck::stop() {
    stopping_.store(true);
    waiter_->notify();
}

void startConsoleLogRolloverChecker() {
    std::thread([] {
        RegisteredThread registered("console log date check", "starting");
        ConsoleLogDateCheck check;
        check.run();
    }).detach();
}

void setupConsoleLogging() {
    if (settings.consoleLog.empty()) {
        return;
    }
    consoleLine(std::string(alertPrefix()) +
                (settings.isConsoleLogQuiet
                     ? "Console logging requested (suppressing console output)"
                     : "Console logging requested (not suppressing console output)"));
    rotateConsoleLogAt(WallClock::to_time_t(wallNow()));
    startConsoleLogRolloverChecker();
}

bool consoleLogOpen() {
    std::lock_guard lock(consoleLogMutex);
    return consoleLogFile != nullptr;
}

std::string consoleLogPath() {
    std::lock_guard lock(consoleLogMutex);
    return consoleLogFile ? consoleLogFile->path : "";
}

std::string lastConsoleLogDate() {
    std::lock_guard lock(consoleLogMutex);
    return lastLogDate;
}

void withLogOnStandardOutput(const std::function<void()>& body) {
    std::lock_guard lock(consoleLogMutex);
    LogDestination remembered = logDestination();
    LogDestination temporary{{standardOutputSink()}};
    if (consoleLogFile) {
        temporary.sinks.push_back(strippedFileSink(consoleLogFile));
    }
    setLogDestination(std::move(temporary));
    body();
    setLogDestination(std::move(remembered));
}

void resetConsoleLogForTest() {
    std::lock_guard lock(consoleLogMutex);
    consoleLogFile.reset();
    lastLogDate.clear();
}

}  // namespace halyx
