// Nothing logs while connectionsMutex is held (the logger may block, and every
// loop would stall behind the lock): the walk of a record's monitors builds
// its lines under the lock and writes them after it; in builds with
// assertions, a log call under the lock stops the process.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gateway/registry/registry.hpp"
#include "gateway/session/monitor.hpp"
#include "logging/process_logger.hpp"

namespace halyx {
namespace {

ConnectionPtr makeRecord(const std::string& id) {
    auto record = std::make_shared<Connection>();
    record->ID = id;
    record->cancelCtx = std::make_shared<CancelToken>();
    return record;
}

TEST(LockDiscipline, AMonitorWithoutItsWatchedRecordIsLoggedAfterTheLock) {
    std::mutex mutex;
    std::vector<std::string> records;
    setLogDestination(LogDestination{});
    setLogObserver([&](std::string_view record) {
        std::lock_guard lock(mutex);
        records.emplace_back(record);
    });
    ConnectionPtr watched = makeRecord("aaaaaa");
    ConnectionPtr orphan = makeRecord("bbbbbb");
    orphan->monitoring = true;  // ... of a record it no longer holds
    watched->monitors.push_back(orphan);
    watched->monitorCount.store(1);

    copyToMonitors(*watched, "host output");  // aborts here if it logs under the lock

    flushLogger();
    setLogObserver(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("Error: monitoredConnection is nil for bbbbbb"), std::string::npos);
}

#ifdef HALYX_ASSERTIONS

TEST(LockDisciplineDeathTest, LoggingUnderTheRegistryLockStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::lock_guard lock(connectionsMutex);
            logf("a line under the lock");
        },
        "nothing logs while connectionsMutex is held");
    // Released, the same thread logs again.
    { std::lock_guard lock(connectionsMutex); }
    EXPECT_FALSE(inNoLogSection());
}

#endif

}  // namespace
}  // namespace halyx
