#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging_wg.hpp"
#include "logging/session_log.hpp"
#include "process/settings.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

class SessionLogConcurrentTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings;
        settings.logDir = dir_.file("log");
        settings.compressAlgo = "gzip";
        settings.compressLevel = "fast";
        settings.noCompress = false;
    }
    void TearDown() override { settings = saved_; }

    test::TempDir dir_;

private:
    Settings saved_;
};

constexpr int threadCount = 8;
constexpr int logsPerThread = 8;

// Sessions of one connection that start in the same second, on many threads.
std::vector<DatedLog> createAtOnce(std::chrono::system_clock::time_point start) {
    std::vector<std::vector<DatedLog>> perThread(threadCount);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threadCount) {
            }
            for (int i = 0; i < logsPerThread; ++i) {
                Result<DatedLog> log = createDatedLogAt("3fa09c", "10.1.2.3:22", start);
                if (log) {
                    perThread[t].push_back(std::move(log.value()));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<DatedLog> all;
    for (std::vector<DatedLog>& logs : perThread) {
        for (DatedLog& log : logs) {
            all.push_back(std::move(log));
        }
    }
    return all;
}

TEST_F(SessionLogConcurrentTest, SessionsStartingTogetherNeverShareAFile) {
    auto start = std::chrono::system_clock::now();
    std::vector<DatedLog> logs = createAtOnce(start);
    ASSERT_EQ(logs.size(), size_t{threadCount * logsPerThread});
    EXPECT_EQ(waitGroupCount(loggingWg), threadCount * logsPerThread);

    std::set<std::string> paths;
    for (const DatedLog& log : logs) {
        paths.insert(log.basePath);
    }
    EXPECT_EQ(paths.size(), logs.size());
    // Numbers 1 to 64, none skipped: each name was taken exactly once.
    std::string prefix = logs.front().basePath.substr(0, logs.front().basePath.rfind('_') + 1);
    for (int n = 1; n <= threadCount * logsPerThread; ++n) {
        EXPECT_EQ(paths.count(prefix + std::to_string(n)), 1u) << n;
    }
    for (DatedLog& log : logs) {
        closeAndCompressLog(std::move(log.file), log.basePath + ".log");
    }
    EXPECT_EQ(waitGroupCount(loggingWg), 0);
}

TEST_F(SessionLogConcurrentTest, WaitingForLoggingWgOutlastsEveryCompression) {
    std::vector<DatedLog> logs = createAtOnce(std::chrono::system_clock::now());
    ASSERT_EQ(logs.size(), size_t{threadCount * logsPerThread});
    const std::string content(200000, 'a');
    for (DatedLog& log : logs) {
        ASSERT_TRUE(log.file.write(content).ok());
    }
    std::vector<std::string> basePaths;
    for (const DatedLog& log : logs) {
        basePaths.push_back(log.basePath);
    }

    std::vector<std::thread> closers;
    for (int t = 0; t < threadCount; ++t) {
        std::vector<DatedLog> mine;
        for (int i = t; i < static_cast<int>(logs.size()); i += threadCount) {
            mine.push_back(std::move(logs[static_cast<size_t>(i)]));
        }
        closers.emplace_back([mine = std::move(mine)]() mutable {
            for (DatedLog& log : mine) {
                closeAndCompressLog(std::move(log.file), log.basePath + ".log");
            }
        });
    }
    waitGroupWait(loggingWg);
    // Released only once every log was compressed and its original removed.
    for (const std::string& basePath : basePaths) {
        EXPECT_FALSE(exists(basePath + ".log")) << basePath;
        EXPECT_TRUE(exists(basePath + ".log.gz")) << basePath;
    }
    for (std::thread& closer : closers) {
        closer.join();
    }
    EXPECT_EQ(waitGroupCount(loggingWg), 0);
}

TEST(WaitGroupConcurrent, EveryWaiterIsReleasedAtZero) {
    WaitGroup group;
    constexpr int count = 100;
    for (int i = 0; i < count; ++i) {
        waitGroupAdd(group);
    }
    std::atomic<int> done{0};
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w) {
        waiters.emplace_back([&] {
            waitGroupWait(group);
            EXPECT_EQ(done.load(), count);
            released.fetch_add(1);
        });
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < count / 4; ++i) {
                done.fetch_add(1);
                waitGroupDone(group);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), 4);
    EXPECT_EQ(waitGroupCount(group), 0);
    waitGroupDone(group);  // one too many leaves it at zero
    EXPECT_EQ(waitGroupCount(group), 0);
    waitGroupWait(group);  // returns at once
}

}  // namespace
}  // namespace halyx
