// The logger handed to the statistics store: its own messages (LMDB's error
// return codes, the lock wait, what the store opened, each transaction) go
// through the process logger, each shown only from its level of --db-loglevel
// on, with its level's prefix in front of the message.
#pragma once

#include <string_view>

namespace halyx {

// The levels of --db-loglevel ("none" 0 ... "debug" 6) the store's messages use.
enum class DbLogLevel { error = 3, warning = 4, info = 5, debug = 6 };

// Whether messages of the level are shown under the level in force.
bool dbLogLevelShown(DbLogLevel level);

// error: the warning prefix; warning: the alert prefix; info: the database
// prefix; debug: the bug prefix.
void dbLog(DbLogLevel level, std::string_view message);

}  // namespace halyx
