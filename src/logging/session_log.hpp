// Session log files: one file per session in a tree by date and client address.
//
//   <--log-dir>/YYYY/MM/DD/<address>/HHMMSS_<ID>_<N>.log
//
// These functions block on the file system; run them off the event loops.
// They are safe from any thread and share nothing but loggingWg.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "logging/log_file.hpp"
#include "logging/log_sequence_numbers.hpp"
#include "logging/logging_wg.hpp"

namespace halyx {

struct DatedLog {
    LogFile file;          // open for appending
    std::string basePath;  // the file's path without ".log"
};

// s with every ":" and "." replaced by "_".
std::string sanitizeIP(std::string_view s);

// Creates the session's log file, named by the current time (local, or UTC
// with --utc), sid and the client address (host:port text; absent or without
// a port, the file goes straight into the date directory). The sequence
// number is one more than the highest of the earlier logs (compressed ones
// included) with the same time and ID, kept in memory (LogSequenceNumbers),
// and a name already taken, by this process or another one, is never reused.
// Raises loggingWg on success only; the caller then must hand the file to
// closeAndCompressLog, or close it and call compressClosedLog. Errors:
// "failed to create log directory: %w", "failed to create log subdirectory:
// %w", "failed to open log file: %w".
Result<DatedLog> createDatedLog(const std::string& sid, const std::optional<std::string>& addr);

// The same for a given moment, with the sequence numbers of a gateway (tests
// stand for several gateways on one folder with several of them).
Result<DatedLog> createDatedLogAt(const std::string& sid, const std::optional<std::string>& addr,
                                  std::chrono::system_clock::time_point now,
                                  LogSequenceNumbers& numbers = processLogSequenceNumbers());

// Closes the file and, unless the close failed or --no-compress is set,
// compresses logFilePath (the base path plus ".log"). Lowers loggingWg by one
// on every way out.
void closeAndCompressLog(LogFile file, const std::string& logFilePath);

// The same for a log whose file was closed already without an error.
void compressClosedLog(const std::string& logFilePath);

}  // namespace halyx
