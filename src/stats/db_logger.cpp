#include "stats/db_logger.hpp"

#include <string>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

std::string_view prefixOf(DbLogLevel level) {
    switch (level) {
        case DbLogLevel::error:
            return warnPrefix();
        case DbLogLevel::warning:
            return alertPrefix();
        case DbLogLevel::info:
            return dbPrefix();
        case DbLogLevel::debug:
            return bugPrefix();
    }
    return {};
}

}  // namespace

bool dbLogLevelShown(DbLogLevel level) {
    return currentDbLogLevel >= static_cast<int>(level);
}

void dbLog(DbLogLevel level, std::string_view message) {
    if (dbLogLevelShown(level)) {
        logText(std::string(prefixOf(level)).append(message));
    }
}

}  // namespace halyx
