// The statistics database on real files: the metadata at the start, the
// counters loaded and stored, the close and its marker.
#include "stats/statistics_database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/rfc3339_time.hpp"
#include "logging/utf8.hpp"
#include "process/fake_clock.hpp"
#include "stats/counters.hpp"
#include "stats/lmdb_store.hpp"
#include "stats/stats_fixture.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using std::chrono::system_clock;
using test::LogCapture;
using test::readBucketOnDisk;
using test::readValueOnDisk;

// 13:05:09 UTC on 3 March 2024.
const system_clock::time_point firstStart = system_clock::from_time_t(1709471109);

class StatisticsDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedUtf8_ = haveUTF8console;
        haveUTF8console = false;
        resetCountersForTest();
        resetStatisticsDatabaseForTest();
    }
    void TearDown() override {
        resetStatisticsDatabaseForTest();
        resetCountersForTest();
        haveUTF8console = savedUtf8_;
    }

    void start(system_clock::time_point startTime = firstStart) {
        std::optional<DatabaseStartFailure> failure =
            startStatisticsDatabase(StatisticsDatabaseOptions{path_, 0600, startTime});
        ASSERT_FALSE(failure) << failure->error.message;
        ASSERT_TRUE(statisticsDatabaseOpen());
    }

    // Puts values into the file before a start, as an earlier run would have.
    void prepare(const std::string& bucket, const std::string& key, const std::string& value) {
        Result<std::unique_ptr<LmdbStore>> store = LmdbStore::open(StoreOpenOptions{path_});
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE((*store)->update([&](StoreTxn& txn) -> Status {
            Result<StoreTxn::Bucket> target = txn.createBucketIfMissing(bucket);
            return target ? txn.put(*target, key, value) : Status(target.error());
        }));
    }

    uint64_t storedCounter(const std::string& name) {
        std::optional<std::string> bytes = readValueOnDisk(path_, "counters", name);
        EXPECT_TRUE(bytes) << name;
        EXPECT_EQ(bytes ? bytes->size() : 0u, 8u) << name;
        return bytes ? decodeCounterValue(*bytes).value_or(0) : 0;
    }

    test::TempDir dir_;
    std::string path_ = dir_.file("stats.db");
    bool savedUtf8_ = false;
};

TEST_F(StatisticsDatabaseTest, ANewDatabaseRecordsItsStartAndMarksTheRunInProgress) {
    LogCapture log;
    start();
    EXPECT_EQ(log.records(), std::vector<std::string>{"Opening statistics database: " + path_});
    EXPECT_EQ(persistedStartTime(), firstStart);
    std::optional<std::map<std::string, std::string>> meta = readBucketOnDisk(path_, "meta");
    ASSERT_TRUE(meta);
    std::map<std::string, std::string> expected = {
        {"initial-start-time", formatRfc3339(localWallClock(firstStart))},
        {"shutdown-marker", "0"},
    };
    EXPECT_EQ(*meta, expected);
    EXPECT_FALSE(readBucketOnDisk(path_, "counters")) << "no counters before the first write";

    // The creation time is written once: a later run keeps it.
    closeStatisticsDatabase();
    resetStatisticsDatabaseForTest();
    start(firstStart + std::chrono::hours(50));
    EXPECT_EQ(persistedStartTime(), firstStart);
    EXPECT_EQ(readValueOnDisk(path_, "meta", "initial-start-time"),
              formatRfc3339(localWallClock(firstStart)));
}

TEST_F(StatisticsDatabaseTest, TheCloseWritesTheTimeOfTheCleanShutdownThatTheNextStartReports) {
    start();
    system_clock::time_point before = system_clock::now();
    LogCapture log;
    closeStatisticsDatabase();
    system_clock::time_point after = system_clock::now();
    EXPECT_EQ(log.records().back(), "Statistics database closed.");
    EXPECT_FALSE(statisticsDatabaseOpen());

    std::optional<std::string> marker = readValueOnDisk(path_, "meta", "shutdown-marker");
    ASSERT_TRUE(marker);
    std::optional<WallClockTime> closedAt = parseRfc3339(*marker);
    ASSERT_TRUE(closedAt) << *marker;
    EXPECT_EQ(*marker, formatRfc3339(*closedAt)) << "whole seconds, no fraction";
    EXPECT_GE(closedAt->instant(), std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(closedAt->instant(), after);

    resetStatisticsDatabaseForTest();
    log.clear();
    start();
    EXPECT_TRUE(log.has("Database last shutdown " + formatDisplayDateTime(*closedAt) + "."))
        << testing::PrintToString(log.records());
    EXPECT_EQ(readValueOnDisk(path_, "meta", "shutdown-marker"), "0");
}

TEST_F(StatisticsDatabaseTest, TheCleanShutdownMarkerIsTheProcessClocksTime) {
    start();
    {
        FakeClock clock(firstStart + std::chrono::hours(50));
        closeStatisticsDatabase();
    }
    EXPECT_EQ(readValueOnDisk(path_, "meta", "shutdown-marker"),
              formatRfc3339(localWallClock(firstStart + std::chrono::hours(50))));
}

TEST_F(StatisticsDatabaseTest, TheStartReportsHowTheLastRunEnded) {
    struct Case {
        std::optional<std::string> marker;
        std::optional<std::string> report;  // the line after the opening line
    };
    const Case cases[] = {
        {"0", "Unclean database shutdown detected!"},
        {"2024-03-03T14:05:09+01:00", "Database last shutdown 2024-Mar-03 14:05:09."},
        {"2024-03-03T14:05:09Z", "Database last shutdown 2024-Mar-03 14:05:09."},
        {"yesterday", "Unable to parse clean shutdown marker date 'yesterday'."},
        {"", "Unable to parse clean shutdown marker date ''."},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker.value_or("<absent>"));
        std::filesystem::remove(path_);
        prepare("meta", "initial-start-time", "2020-01-01T00:00:00Z");
        if (c.marker) {
            prepare("meta", "shutdown-marker", *c.marker);
        }
        resetStatisticsDatabaseForTest();
        LogCapture log;
        start();
        std::vector<std::string> expected = {"Opening statistics database: " + path_};
        if (c.report) {
            expected.push_back(*c.report);
        }
        EXPECT_EQ(log.records(), expected);
        EXPECT_EQ(readValueOnDisk(path_, "meta", "shutdown-marker"), "0");
    }
}

TEST_F(StatisticsDatabaseTest, AnUnreadableCreationTimeIsReportedAndThisRunsStartUsed) {
    prepare("meta", "initial-start-time", "soon");
    haveUTF8console = true;
    LogCapture log;
    start();
    EXPECT_TRUE(log.has(std::string(warnPrefix()) +
                        "ERROR: Failed to parse persisted start time: cannot parse \"soon\" as "
                        "an RFC 3339 time"))
        << testing::PrintToString(log.records());
    EXPECT_EQ(persistedStartTime(), firstStart);
    EXPECT_EQ(readValueOnDisk(path_, "meta", "initial-start-time"), "soon");
}

// Two runs on one database: every total is the sum of the runs, the peak their
// maximum, however often a run stored its counters.
TEST_F(StatisticsDatabaseTest, TwoRunsAccumulateEveryCounterAndThePeakIsTheirMaximum) {
    size_t count = 0;
    const CounterPair* pairs = counterPairs(&count);
    ASSERT_EQ(count, 20u);
    start();
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(pairs[i].lifetime->load(), 0u) << pairs[i].name;
        if (pairs[i].session != &peakUsersTotal) {
            pairs[i].session->store(100 + i);
        }
    }
    raisePeakUsers(7);
    writeCountersToDB();
    closeStatisticsDatabase();

    resetCountersForTest();
    resetStatisticsDatabaseForTest();
    start();
    for (size_t i = 0; i < count; ++i) {
        uint64_t firstRun = pairs[i].session == &peakUsersTotal ? 7 : 100 + i;
        EXPECT_EQ(pairs[i].lifetime->load(), firstRun) << pairs[i].name;
        if (pairs[i].session != &peakUsersTotal) {
            pairs[i].session->store(1000 * (i + 1));
        }
    }
    raisePeakUsers(3);
    for (int write = 0; write < 5; ++write) {
        writeCountersToDB();
    }
    closeStatisticsDatabase();

    for (size_t i = 0; i < count; ++i) {
        uint64_t expected = pairs[i].session == &peakUsersTotal ? 7 : 100 + i + 1000 * (i + 1);
        EXPECT_EQ(storedCounter(pairs[i].name), expected) << pairs[i].name;
    }
    EXPECT_EQ(readBucketOnDisk(path_, "counters")->size(), 20u);

    // A run with a higher peak raises the stored one.
    resetCountersForTest();
    resetStatisticsDatabaseForTest();
    start();
    raisePeakUsers(9);
    closeStatisticsDatabase();
    EXPECT_EQ(storedCounter("peakUsersTotal"), 9u);
    EXPECT_EQ(storedCounter("sshSessionsTotal"), 100u + 7 + 8000);
}

TEST_F(StatisticsDatabaseTest, AStoredValueOfAnotherLengthIsIgnoredAndOverwritten) {
    prepare("counters", "sshSessionsTotal", std::string("\0\0\0\0\0\0\x0a", 7));
    prepare("counters", "rejectedTotal", encodeCounterValue(0x0102030405060708ULL));
    start();
    EXPECT_EQ(lifetimeSSHsessionsTotal.load(), 0u);
    EXPECT_EQ(lifetimeRejectedTotal.load(), 0x0102030405060708ULL);
    sshSessionsTotal.store(5);
    writeCountersToDB();
    EXPECT_EQ(readValueOnDisk(path_, "counters", "sshSessionsTotal"),
              std::string("\0\0\0\0\0\0\0\x05", 8));
    EXPECT_EQ(readValueOnDisk(path_, "counters", "rejectedTotal"),
              std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

// "counters" names a plain value of the main database here, not a database.
TEST_F(StatisticsDatabaseTest, AFailedLoadLeavesEveryLifetimeValueAtZeroAndIsReported) {
    {
        MDB_env* env = nullptr;
        MDB_txn* txn = nullptr;
        MDB_dbi main = 0;
        ASSERT_EQ(mdb_env_create(&env), 0);
        ASSERT_EQ(mdb_env_open(env, path_.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600), 0);
        ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
        ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &main), 0);
        MDB_val key{8, const_cast<char*>("counters")};
        MDB_val value{1, const_cast<char*>("x")};
        ASSERT_EQ(mdb_put(txn, main, &key, &value, 0), 0);
        ASSERT_EQ(mdb_txn_commit(txn), 0);
        mdb_env_close(env);
    }
    LogCapture log;
    start();
    EXPECT_TRUE(log.anyContains("ERROR: Failed to load counters from database: MDB_INCOMPATIBLE"))
        << testing::PrintToString(log.records());
    EXPECT_EQ(lifetimeSSHsessionsTotal.load(), 0u);
    writeCountersToDB();
    EXPECT_TRUE(
        log.anyContains("ERROR: Failed to write counters to database: failed to create "
                        "counters bucket: MDB_INCOMPATIBLE"))
        << testing::PrintToString(log.records());
}

TEST_F(StatisticsDatabaseTest, AWriteAfterTheCloseFailsAndWithoutADatabaseNothingHappens) {
    LogCapture log;
    writeCountersToDB();
    closeStatisticsDatabase();
    EXPECT_FALSE(persistedStartTime());
    EXPECT_EQ(log.records(), std::vector<std::string>{});

    start();
    closeStatisticsDatabase();
    log.clear();
    writeCountersToDB();
    closeStatisticsDatabase();
    EXPECT_EQ(log.records(), std::vector<std::string>{
                                 "ERROR: Failed to write counters to database: database not open"});
}

TEST_F(StatisticsDatabaseTest, AFailedOpenIsReturnedAndLeavesNoDatabaseInUse) {
    test::writeFile(path_, "not a database, and it stays as it is");
    std::optional<DatabaseStartFailure> failure =
        startStatisticsDatabase(StatisticsDatabaseOptions{path_, 0600, firstStart});
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->unrecoverable);
    EXPECT_EQ(failure->error.message, path_ + ": MDB_INVALID: File is not an LMDB file");
    EXPECT_FALSE(statisticsDatabaseOpen());
    EXPECT_FALSE(persistedStartTime());
    EXPECT_EQ(test::readFile(path_), "not a database, and it stays as it is");
}

}  // namespace
}  // namespace halyx
