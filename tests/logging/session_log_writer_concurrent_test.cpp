// The session log writer: writes in order and whole off the caller's thread, the
// bound on a queue, the close after the last byte, and failures reported once each.
#include "logging/session_log_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;

// Closes the writer's gate for the test's scope.
struct ClosedGate {
    ClosedGate() { setSessionLogWriterGate(false); }
    ~ClosedGate() { setSessionLogWriterGate(true); }
};

LogFailureText failureText(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

LogFile openForAppend(const std::string& path) {
    return LogFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

// Finishes the queue and waits until the writer has closed the file.
Status finishAndWait(SessionLogQueue& queue) {
    auto closed = std::make_shared<std::promise<Status>>();
    std::future<Status> done = closed->get_future();
    queue.finish([closed](Status status) { closed->set_value(status); });
    if (done.wait_for(10s) != std::future_status::ready) {
        return makeError("the writer never closed the file");
    }
    return done.get();
}

// A write of `size` bytes that tells its place in the sequence.
std::string numberedWrite(int index, size_t size) {
    std::string bytes = std::to_string(index) + ":";
    bytes.resize(std::max(size, bytes.size()), static_cast<char>('a' + index % 26));
    return bytes;
}

TEST(SessionLogWriter, WritesLandWholeAndInOrderThenTheFileClosesAfterTheLast) {
    TempDir dir;
    std::string path = dir.file("session.log");
    auto queue = std::make_shared<SessionLogQueue>(openForAppend(path));
    LogFailureText failure = failureText("Error writing to log for abc123");
    // Sizes from one byte to well past a page, as pumps and menus write them.
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        std::string bytes = numberedWrite(i, static_cast<size_t>(1 + (i * 7919) % 20000));
        expected += bytes;
        ASSERT_TRUE(queue->append(bytes, failure).ok());
    }
    ASSERT_TRUE(finishAndWait(*queue).ok());
    EXPECT_EQ(readFile(path), expected);
    Status late = queue->append("late", failure);
    ASSERT_FALSE(late.ok()) << "a finished queue takes no more writes";
    EXPECT_EQ(late.error().message, "file already closed");
}

TEST(SessionLogWriter, AFinishedEmptyQueueStillClosesItsFile) {
    TempDir dir;
    auto queue = std::make_shared<SessionLogQueue>(openForAppend(dir.file("empty.log")));
    EXPECT_TRUE(finishAndWait(*queue).ok());
}

TEST(SessionLogWriter, AQueueOverItsBoundHearsOnceWhenItIsDownToHalf) {
    TempDir dir;
    std::string path = dir.file("held.log");
    auto queue = std::make_shared<SessionLogQueue>(openForAppend(path));
    LogFailureText failure = failureText("Error writing to log for abc123");
    auto drained = std::make_shared<std::promise<void>>();
    int drainedCalls = 0;
    queue->setDrainedHandler([drained, &drainedCalls] {
        if (++drainedCalls == 1) {
            drained->set_value();
        }
    });
    std::string expected;
    {
        ClosedGate gate;
        std::string half(sessionLogQueueBound / 2, 'x');
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(queue->append(half, failure).ok());
            expected += half;
        }
        EXPECT_FALSE(queue->overBound()) << "exactly the bound is not over it";
        ASSERT_TRUE(queue->append("y", failure).ok());
        expected += "y";
        EXPECT_TRUE(queue->overBound());
        // Nothing is written while the gate is closed, and nothing is dropped.
        EXPECT_EQ(readFile(path), "");
        EXPECT_EQ(queue->queuedBytes(), sessionLogQueueBound + 1);
    }
    ASSERT_EQ(drained->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(queue->overBound());
    ASSERT_TRUE(finishAndWait(*queue).ok());
    EXPECT_EQ(drainedCalls, 1);
    EXPECT_EQ(readFile(path), expected);
}

TEST(SessionLogWriter, EachFailedWriteIsReportedOnceWithTheTextItWasQueuedWith) {
    std::mutex mutex;
    std::vector<std::string> records;
    setLogObserver([&](std::string_view record) {
        std::lock_guard lock(mutex);
        records.emplace_back(record);
    });
    haveUTF8console = true;
    // Every write to /dev/full fails with "no space left on device".
    auto queue =
        std::make_shared<SessionLogQueue>(LogFile(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    ASSERT_TRUE(queue->append("host bytes", failureText("Error writing to log for abc123")).ok());
    ASSERT_TRUE(queue->append("\xff\xf6", failureText("Error writing AYT to log")).ok());
    ASSERT_TRUE(queue->append("more", failureText("Error writing to log for abc123")).ok());
    ASSERT_TRUE(finishAndWait(*queue).ok());
    flushLogger();
    setLogObserver(nullptr);
    haveUTF8console = false;

    std::string cause = std::strerror(ENOSPC);
    std::vector<std::string> failures;
    for (const std::string& record : records) {
        if (record.find("Error writing") != std::string::npos) {
            // Without the timestamp and the line feed.
            std::string text = record.substr(record.find(' ', 11) + 1);
            failures.push_back(text.substr(0, text.find('\n')));
        }
    }
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "🔥 Error writing to log for abc123: " + cause,
                            "🔥 Error writing AYT to log: " + cause,
                            "🔥 Error writing to log for abc123: " + cause,
                        }));
}

}  // namespace
}  // namespace halyx
