// The daily console log file: with --console-log the process logger's records
// are also (noquiet) or only (quiet) written to one file per calendar day,
// <log dir>/YYYY/MM/DD/console.log, switched shortly after midnight; the
// previous day's file is compressed.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "logging/process_logger.hpp"
#include "process/clock.hpp"

namespace halyx {

// Guards the open file, lastLogDate and the logger's destination while they change.
extern std::mutex consoleLogMutex;

// The path of the console log of the calendar day of t (local time, UTC under --utc).
std::string getConsoleLogPath(std::time_t t);

// YYYY-MM-DD of t.
std::string consoleLogDateText(std::time_t t);

// Called once at startup: announces the console log, opens today's file
// (rotateConsoleLogAt) and starts the periodic date check, whatever the
// outcome. Does nothing without --console-log.
void setupConsoleLogging();

// Opens the file for the date of t and makes it the logger's destination,
// then closes and (unless --no-compress) compresses the previous file. On
// failure console logging is switched off and the logger writes to standard
// output; a later call may switch it on again.
void rotateConsoleLogAt(std::time_t t);

// One look of the periodic check at the date of now: when it differs from
// the open file's, logs the change (still into the old file) and rotates.
// Returns whether it rotated.
bool checkConsoleLogDate(std::time_t now);

// The periodic look at the date: every 60 seconds of the process clock, until
// the shutdown signal fires (or stop is called).
inline constexpr std::chrono::seconds consoleLogDateCheckInterval{60};
class ConsoleLogDateCheck {
public:
    ConsoleLogDateCheck();
    ConsoleLogDateCheck(const ConsoleLogDateCheck&) = delete;
    ConsoleLogDateCheck& operator=(const ConsoleLogDateCheck&) = delete;
    // Looks at the date at each tick, on the calling thread, until it ends.
    void run();
    // From any thread: run returns soon after.
    void stop();

private:
    bool ended() const;
    std::shared_ptr<ClockWaiter> waiter_;
    std::atomic<bool> stopping_{false};
};

// Starts the periodic check on its own thread: every 60 seconds.
void startConsoleLogRolloverChecker();

// Whether a console log file is open now, and its path.
bool consoleLogOpen();
std::string consoleLogPath();

// The date of the open file ("" until the first successful opening).
std::string lastConsoleLogDate();

// Runs body with the logger pointed at standard output and, when a console log
// file is open, that file too; the destination it had comes back afterwards.
// A rotation waits until body is done.
void withLogOnStandardOutput(const std::function<void()>& body);

// Forgets the open file and the date (tests only).
void resetConsoleLogForTest();

}  // namespace halyx
