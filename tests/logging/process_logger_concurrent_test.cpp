#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "support/process_runner.hpp"
#include "support/text_match.hpp"

namespace halyx {
namespace {

constexpr size_t mebibyte = 1u << 20;

TEST(ProcessLoggerConcurrency, RecordsFromManyThreadsArriveWholeAndInOrder) {
    test::TempDir dir;
    int fd = open(dir.file("records").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    setLogDestination({{[fd](std::string_view bytes) {
        // Two writes per record: a destination that splits a record must still
        // see no other record in between.
        size_t half = bytes.size() / 2;
        ASSERT_EQ(write(fd, bytes.data(), half), static_cast<ssize_t>(half));
        ASSERT_EQ(write(fd, bytes.data() + half, bytes.size() - half),
                  static_cast<ssize_t>(bytes.size() - half));
    }}});
    constexpr int threads = 8;
    constexpr int perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            std::string body(static_cast<size_t>(50 + t * 37), static_cast<char>('a' + t));
            for (int n = 0; n < perThread; ++n) {
                logf("t%d n%d %s", t, n, body.c_str());
                if (n % 500 == 0) {
                    writeStdout("");  // stdout bytes share the queue
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    flushLogger();
    setLogDestination(defaultLogDestination());
    flushLogger();
    close(fd);

    std::string content = test::readFile(dir.file("records"));
    const test::TextPattern record(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d) n(\d+) ([a-h]+))");
    std::vector<int> next(threads, 0);
    size_t start = 0;
    int lines = 0;
    for (size_t end = content.find('\n'); end != std::string::npos;
         end = content.find('\n', start)) {
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++lines;
        std::vector<std::string> parts;
        ASSERT_TRUE(record.full(line, &parts)) << line;
        int t = std::stoi(parts[1]);
        EXPECT_EQ(std::stoi(parts[2]), next[t]);
        next[t] += 1;
        EXPECT_EQ(parts[3], std::string(static_cast<size_t>(50 + t * 37), 'a' + t));
    }
    EXPECT_EQ(start, content.size());
    EXPECT_EQ(lines, threads * perThread);
}

// A destination that holds the writer thread on its first record until let go,
// and then logs a record of its own, from the writer thread.
struct StuckDestination {
    std::mutex mutex;
    std::condition_variable released;
    bool letGo = false;
    bool loggedOwn = false;
    std::vector<std::string> records;  // only touched by the writer thread

    void receive(std::string_view bytes) {
        records.emplace_back(bytes.substr(0, 64));
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return letGo; });
        if (!loggedOwn) {
            loggedOwn = true;
            lock.unlock();
            logText("from the destination");  // must not wait for room it has to make
        }
    }
};

TEST(ProcessLoggerConcurrency, BacklogIsBoundedAtSixteenMebibytes) {
    StuckDestination stuck;
    setLogDestination({{[&stuck](std::string_view bytes) { stuck.receive(bytes); }}});
    std::atomic<int> handedOver{0};
    std::thread producer([&] {
        std::string body(mebibyte, 'x');
        for (int n = 0; n < 20; ++n) {
            logf("r%02d %s", n, body.c_str());
            handedOver.fetch_add(1);
        }
    });
    while (loggerBacklog().waitingCallers == 0) {
        std::this_thread::yield();
    }
    // Sixteen records of a little more than 1 MiB fill the queue; the
    // seventeenth waits.
    LoggerBacklog full = loggerBacklog();
    EXPECT_EQ(handedOver.load(), 16);
    EXPECT_GE(full.bytes, 16 * mebibyte);
    EXPECT_LT(full.bytes, 17 * mebibyte);
    EXPECT_EQ(full.waitingCallers, 1u);
    {
        std::lock_guard lock(stuck.mutex);
        stuck.letGo = true;
    }
    stuck.released.notify_all();
    producer.join();
    flushLogger();
    setLogDestination(defaultLogDestination());
    flushLogger();

    EXPECT_EQ(loggerBacklog().bytes, 0u);
    ASSERT_EQ(stuck.records.size(), 21u);
    for (int n = 0; n < 20; ++n) {
        // The destination's own record was queued behind the sixteen.
        size_t index = n < 16 ? static_cast<size_t>(n) : static_cast<size_t>(n) + 1;
        EXPECT_EQ(stuck.records[index].substr(20, 4), strFormat("r%02d ", n)) << n;
    }
    EXPECT_EQ(stuck.records[16].substr(20), "from the destination\n");
}

}  // namespace
}  // namespace halyx
