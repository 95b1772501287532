#include "stats/database_common.hpp"

namespace halyx {

// The database is not kept yet: --db-file is accepted and checked only.
void initDB() {}
void startDatabaseUpdater() {}
void closeDB() {}

}  // namespace halyx
