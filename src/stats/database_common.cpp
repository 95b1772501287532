#include "stats/database_common.hpp"

#include <exception>
#include <string>
#include <thread>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/lifecycle.hpp"
#include "process/process_start.hpp"
#include "process/settings.hpp"
#include "process/thread_registry.hpp"
#include "stats/database_updater.hpp"
#include "stats/statistics_database.hpp"

namespace halyx {

namespace {

std::chrono::nanoseconds updaterTick = std::chrono::seconds(1);

// The longest single wait on the signal: a wait far in the future is made of
// several, so no deadline computation can leave the clock's range.
constexpr auto longestWait = std::chrono::hours(24);

bool waitForShutdownUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (deadline <= now) {
            return shutdownSignal.fired();
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (shutdownSignal.waitFor(std::min<std::chrono::milliseconds>(left, longestWait))) {
            return true;
        }
    }
}

std::chrono::nanoseconds updaterInterval(uint64_t dbTime) {
    // dbTime is at most 9223372036 here (the start clamps it), which fits.
    return std::chrono::nanoseconds(static_cast<int64_t>(dbTime) * updaterTick.count());
}

[[noreturn]] void panicOnDatabase(const std::string& text) {
    fatalf("%sPANIC: Failure in database: %s", std::string(errorPrefix()).c_str(), text.c_str());
}

}  // namespace

void initDB() {
    if (settings.dbPath.empty()) {
        return;
    }
    std::optional<DatabaseStartFailure> failure;
    try {
        failure = startStatisticsDatabase(
            StatisticsDatabaseOptions{settings.dbPath, settings.dbPerm, processStartWallTime()});
    } catch (const std::exception& raised) {
        panicOnDatabase(raised.what());
    }
    if (!failure) {
        return;
    }
    if (failure->unrecoverable) {
        panicOnDatabase(failure->error.message);
    }
    fatalf("%sERROR: Failed to open statistics database: %s", std::string(errorPrefix()).c_str(),
           failure->error.message.c_str());
}

void startDatabaseUpdater() {
    uint64_t seconds = settings.dbTime;
    UpdaterSchedule schedule{updaterInterval(seconds),
                             [] { return std::chrono::steady_clock::now(); }, waitForShutdownUntil};
    std::thread([schedule, seconds] {
        RegisteredThread registered("database updater", "waiting for the next write");
        markThreadState(ThreadState::waiting);
        runDatabaseUpdater(schedule, seconds, [] {
            markThreadActivity(ThreadState::running, "writing the counters");
            writeCountersToDB();
            markThreadActivity(ThreadState::waiting, "waiting for the next write");
        });
    }).detach();
}

void closeDB() {
    closeStatisticsDatabase();
}

void setDatabaseUpdaterTickForTest(std::chrono::nanoseconds tick) {
    updaterTick = tick;
}

}  // namespace halyx
