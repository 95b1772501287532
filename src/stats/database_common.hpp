// The statistics database: lifetime counters kept across runs.
#pragma once

namespace halyx {

// Opens the database named by --db-file and loads the lifetime counters.
void initDB();
// Starts the periodic writer (only with --db-file and a non-zero --db-time).
void startDatabaseUpdater();
// Writes the counters a last time and closes the database; nothing without one.
void closeDB();

}  // namespace halyx
