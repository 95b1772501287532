#include "stats/database_updater.hpp"

#include <cassert>
#include <string>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"

namespace halyx {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// A deadline past the clock's range is "never".
TimePoint later(TimePoint from, std::chrono::nanoseconds by) {
    if (by > TimePoint::max() - from) {
        return TimePoint::max();
    }
    return from + by;
}

}  // namespace

void runDatabaseUpdater(const UpdaterSchedule& schedule, uint64_t intervalSeconds,
                        const std::function<void()>& write) {
    assert(schedule.interval.count() > 0);
    const std::string prefix(dbPrefix());
    logf("%sStarting database updater with %llu second interval.", prefix.c_str(),
         static_cast<unsigned long long>(intervalSeconds));
    TimePoint nextTick = later(schedule.now(), schedule.interval);
    while (!schedule.waitForStopUntil(nextTick)) {
        write();
        for (TimePoint now = schedule.now(); nextTick <= now && nextTick != TimePoint::max();) {
            nextTick = later(nextTick, schedule.interval);
        }
    }
    logf("%sStopping database updater.", prefix.c_str());
    write();
}

}  // namespace halyx
