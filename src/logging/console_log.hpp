// The daily console log file: with --console-log the process logger's records
// are also (noquiet) or only (quiet) written to one file per calendar day,
// <log dir>/YYYY/MM/DD/console.log, switched shortly after midnight; the
// previous day's file is compressed.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "logging/process_logger.hpp"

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

// The periodic check: waitTick waits for the next tick and returns false when
// the check is to end; now gives the current wall time.
void runConsoleLogDateCheck(const std::function<bool()>& waitTick,
                            const std::function<std::time_t()>& now);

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
