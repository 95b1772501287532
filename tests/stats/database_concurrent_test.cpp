// The database while counters change on many threads: the updater on its own
// thread, its last write meeting the close.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/utf8.hpp"
#include "stats/counters.hpp"
#include "stats/database_updater.hpp"
#include "stats/statistics_database.hpp"
#include "stats/stats_fixture.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

// A stop that the updater waits for on the real clock.
class Stop {
public:
    void fire() {
        {
            std::lock_guard lock(mutex_);
            fired_ = true;
        }
        changed_.notify_all();
    }
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return fired_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool fired_ = false;
};

void bumpEveryCounter(int rounds) {
    size_t count = 0;
    const CounterPair* pairs = counterPairs(&count);
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < count; ++i) {
            if (pairs[i].session != &peakUsersTotal) {
                countOne(*pairs[i].session);
            }
        }
    }
}

// The close while the updater writes every 100 microseconds and counters
// change on four threads; then the updater's last write comes after the close.
TEST(DatabaseConcurrency, TheUpdatersWritesAndTheCloseNeverOverlap) {
    haveUTF8console = false;
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        resetCountersForTest();
        resetStatisticsDatabaseForTest();
        test::TempDir dir;
        std::string path = dir.file("stats.db");
        ASSERT_FALSE(startStatisticsDatabase(
            StatisticsDatabaseOptions{path, 0600, std::chrono::system_clock::now()}));
        test::LogCapture log;

        Stop stop;
        std::atomic<int> writes{0};
        std::thread updater([&] {
            UpdaterSchedule schedule{std::chrono::microseconds(100),
                                     [] { return std::chrono::steady_clock::now(); },
                                     [&](auto deadline) { return stop.waitUntil(deadline); }};
            runDatabaseUpdater(schedule, 0, [&] {
                writeCountersToDB();
                writes.fetch_add(1);
            });
        });
        std::vector<std::thread> counting;
        for (int t = 0; t < 4; ++t) {
            counting.emplace_back(bumpEveryCounter, 2000);
        }
        for (std::thread& thread : counting) {
            thread.join();
        }
        while (writes.load() < 3) {
            std::this_thread::yield();
        }
        closeStatisticsDatabase();
        stop.fire();
        updater.join();

        EXPECT_TRUE(log.has("Statistics database closed."));
        EXPECT_EQ(log.records().back(),
                  "ERROR: Failed to write counters to database: database not open");
        for (const char* name : {"sshSessionsTotal", "trafficInTotal", "exemptedTotal"}) {
            std::optional<std::string> stored = test::readValueOnDisk(path, "counters", name);
            ASSERT_TRUE(stored) << name;
            EXPECT_EQ(decodeCounterValue(*stored), 8000u) << name;
        }
    }
}

}  // namespace
}  // namespace halyx
