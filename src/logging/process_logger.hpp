// The process logger, console lines and console notices.
//
// Every record and every console line is handed whole to one writer thread, in
// order, so a terminal that stops reading never holds up a caller (up to a
// 16 MiB backlog, past which callers wait). Fatal paths flush before the end.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halyx {

// Where logger records go. Each sink gets every record, in the order listed.
using LogSink = std::function<void(std::string_view)>;
struct LogDestination {
    std::vector<LogSink> sinks;
};

LogSink standardErrorSink();
LogSink standardOutputSink();

// The destination from process start: standard error alone.
LogDestination defaultLogDestination();

// Changes where later records go; records already logged keep theirs.
void setLogDestination(LogDestination destination);
LogDestination logDestination();

// The current local time as YYYY/MM/DD HH:MM:SS. With --utc the process's
// local time zone is UTC (TZ), so this is UTC too.
std::string nowStamp();
std::string formatStamp(std::time_t when);

// A record: timestamp, blank, the text, and a line feed unless the text
// already ends in one.
void logText(std::string_view text);
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A record, then the end of the process with status 1.
[[noreturn]] void fatalText(std::string_view text);
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes for standard output, in order with everything else the writer handles.
void writeStdout(std::string_view bytes);

// A console line: timestamp, blank, the text (prefix included) and CR LF, to
// standard output and never to the console log. With returnToMargin a CR goes
// first, for lines that may follow a partly typed console command.
void consoleLine(std::string_view text, bool returnToMargin = false);
// The same, and when the line cannot be written to standard output the writer
// logs "Error writing to stdout: ..." (for the console's replies).
void checkedConsoleLine(std::string_view text, bool returnToMargin = false);
// The same with a failure text of its own, logged as "<failure>: <error>".
void checkedConsoleLine(std::string_view text, bool returnToMargin, std::string_view failure);

// A console notice: logged, and first also printed as a console line when the
// console log is quiet.
void consoleNotice(std::string_view text);
// The same, and when its copy cannot be written to standard output the writer
// logs "<failure>: <error>".
void consoleNotice(std::string_view text, std::string_view stdoutFailure);
void consoleNoticef(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalConsoleNotice(std::string_view text);
[[noreturn]] void fatalConsoleNoticef(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Waits until everything handed over so far has been written.
void flushLogger();

// What is handed over but not yet written, and how many callers wait for room.
struct LoggerBacklog {
    size_t bytes = 0;
    size_t waitingCallers = 0;
};
LoggerBacklog loggerBacklog();

// Test hook: while set, records (not stdout bytes) are also copied here, whole.
void setLogObserver(std::function<void(std::string_view)> observer);

}  // namespace halyx
