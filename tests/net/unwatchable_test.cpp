// Sockets and listeners on a descriptor the loop's epoll refuses (a regular
// file stands in for what the kernel would refuse under pressure): the
// failure reaches the owner instead of being ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/process_logger.hpp"
#include "net/listener.hpp"
#include "net/stream_socket.hpp"
#include "process/fake_clock.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;

class Unwatchable : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir_.file("plain"), "bytes");
        setLogDestination(LogDestination{});
        setLogObserver([this](std::string_view record) {
            std::lock_guard lock(mutex_);
            records_.emplace_back(record);
        });
    }
    void TearDown() override {
        flushLogger();
        setLogObserver(nullptr);
    }

    UniqueFd plainFile() {
        return UniqueFd(::open(dir_.file("plain").c_str(), O_RDWR | O_CLOEXEC));
    }
    size_t recordsWith(const std::string& needle) {
        std::lock_guard lock(mutex_);
        size_t count = 0;
        for (const std::string& record : records_) {
            count += record.find(needle) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    test::TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> records_;
};

TEST_F(Unwatchable, AStreamSocketEndsItsReadingAndFailsItsWrites) {
    EventLoop loop("unwatchable");
    auto socket = StreamSocket::adopt(loop, plainFile());
    std::optional<Error> ended;
    int chunks = 0;
    socket->startReading(
        1024, [&](std::string_view) { ++chunks; }, [&](const Error& error) { ended = error; });
    EXPECT_FALSE(ended.has_value());  // told on a later turn, like a read error
    loop.runOnce(0);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->message, "epoll_ctl: Operation not permitted");
    EXPECT_EQ(chunks, 0);
    Status written = socket->write("more");
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(loop.watchCount(), 0u);
}

TEST_F(Unwatchable, AListenerSaysSoOnceAndKeepsTrying) {
    FakeClock clock;
    EventLoop loop("unwatchable");
    Listener listener(loop, "127.0.0.1:2222", plainFile(), [](UniqueFd) {});
    listener.start();
    loop.runOnce(0);
    for (int retry = 0; retry < 3; ++retry) {
        clock.advance(100ms);
        loop.runOnce(0);
    }
    flushLogger();
    EXPECT_EQ(recordsWith("Error watching listener for 127.0.0.1:2222: epoll_ctl: "
                          "Operation not permitted"),
              1u);
    EXPECT_EQ(loop.watchCount(), 0u);
    listener.stop();
}

}  // namespace
}  // namespace halyx
