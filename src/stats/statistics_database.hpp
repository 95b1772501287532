// The statistics database: the counter totals kept across runs, when and
// whether the last run ended cleanly, and when the database was created.
//
// Layout (bucket / key / value), keys and bucket names as plain ASCII:
//   "meta" / "shutdown-marker"    "0" while a run is in progress (or after one
//                                 that never closed the database), else the
//                                 time of the last clean close, RFC 3339
//   "meta" / "initial-start-time" RFC 3339 start of the first run; written once
//   "counters" / <counter name>   the stored total, 8 bytes, unsigned, big-endian
//
// One mutex guards the store for the whole process: the periodic writer, the
// close and the start never overlap, and a write that comes after the close
// finds the database closed instead of a freed environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace halyx {

struct StatisticsDatabaseOptions {
    std::string path;
    uint32_t permission = 0600;                       // bits of a new file
    std::chrono::system_clock::time_point startTime;  // this run's start
    std::chrono::milliseconds lockTimeout{1000};
};

// Why the start of the database failed: the open (the database is unusable),
// or an unrecoverable failure of the engine after it.
struct DatabaseStartFailure {
    bool unrecoverable = false;
    Error error;
};

// Logs the opening, opens the store, runs the metadata transaction and loads
// the stored totals into the lifetime twins (all or none). A failed metadata transaction or load is
// logged and the database stays in use; a failed open, or a failure LMDB reports as beyond repair,
// is returned (the database is then not in use).
std::optional<DatabaseStartFailure> startStatisticsDatabase(
    const StatisticsDatabaseOptions& options);

// Stores every counter's total (lifetime plus session; the lifetime peak for
// the peak) in one transaction. Nothing without a database; after the close it
// fails and is logged.
void writeCountersToDB();

// Writes the counters a last time, sets the clean-shutdown marker to the
// current local time and closes the store. Nothing without an open database.
void closeStatisticsDatabase();

// The database's creation time, once the metadata transaction has read or
// written it; nothing without a database.
std::optional<std::chrono::system_clock::time_point> persistedStartTime();

// Whether a database was opened in this run and is not closed yet.
bool statisticsDatabaseOpen();

// Forgets the database of an earlier test in this process (tests only).
void resetStatisticsDatabaseForTest();

// The stored form of a counter value and its reading (exactly 8 bytes).
std::string encodeCounterValue(uint64_t value);
std::optional<uint64_t> decodeCounterValue(std::string_view bytes);

}  // namespace halyx
