// The statistics database as the start and the shutdown paths use it: opened
// from --db-file, written by the updater every --db-time seconds, closed last.
#pragma once

#include <chrono>
#include <optional>

namespace halyx {

// The process start, taken when the process initialises.
std::chrono::system_clock::time_point processStartTime();

// Opens the database named by --db-file and loads the lifetime counters;
// nothing without --db-file. A failed open and a failure beyond repair are
// fatal.
void initDB();
// Starts the periodic writer on a thread of its own (the start calls it only
// with --db-file and a non-zero --db-time); it ends at the shutdown signal.
void startDatabaseUpdater();
// Writes the counters a last time, marks the clean shutdown and closes the
// database; nothing without one.
void closeDB();

// The updater's unit of --db-time: one second, shorter only in tests that
// need many writes in little time.
void setDatabaseUpdaterTickForTest(std::chrono::nanoseconds tick);

}  // namespace halyx
