// The console log's periodic look at the date, on the fake clock: a new day
// switches the file and compresses the old one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "console_log_fixture.hpp"
#include "logging/console_log.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/fake_clock.hpp"
#include "process/lifecycle.hpp"
#include "process/settings.hpp"
#include "support/file_facts.hpp"
#include "support/process_runner.hpp"
#include "support/text_match.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;

// 2025-03-01 23:58:50 UTC: the first look comes a minute later, still on the
// first of March; the second one on the second.
const WallTime beforeMidnight = WallClock::from_time_t(1740873530);

const std::string& stamp = test::recordStamp;

class ConsoleLogDateCheckTest : public test::ConsoleLogFixture {
protected:
    void SetUp() override {
        ConsoleLogFixture::SetUp();
        askForQuietMode();
    }
};

TEST_F(ConsoleLogDateCheckTest, ANewDaySwitchesTheFileAndCompressesTheOldOne) {
    FakeClock clock(beforeMidnight);
    rotateConsoleLogAt(WallClock::to_time_t(wallNow()));
    logText("before midnight");
    TimePoint start = clock.steadyNow();
    ConsoleLogDateCheck check;
    std::thread running([&] { check.run(); });

    // The first look, still the same day: nothing changes.
    ASSERT_TRUE(clock.awaitDeadline(start + 60s));
    clock.advance(60s);
    ASSERT_TRUE(clock.awaitDeadline(start + 120s));
    flushLogger();
    EXPECT_FALSE(test::exists(dayFile("02")));
    EXPECT_TRUE(test::fullMatch(test::readFile(dayFile("01")), stamp + " before midnight\n"));

    // The second look, after midnight: the date-change record still goes to
    // the old file, which is then compressed; the new day has its own.
    clock.advance(60s);
    ASSERT_TRUE(clock.awaitDeadline(start + 180s));
    logText("after midnight");
    flushLogger();
    EXPECT_FALSE(test::exists(dayFile("01")));
    std::string old = gunzippedDayFile("01");
    EXPECT_TRUE(test::fullMatch(
        old, stamp + " before midnight\n" + stamp + " Date changed, rotating console log\\.\n"))
        << old;
    EXPECT_TRUE(
        test::fullMatch(test::readFile(dayFile("02")), "2025/03/02 00:00:50 after midnight\n"));
    EXPECT_EQ(lastConsoleLogDate(), "2025-03-02");

    check.stop();
    running.join();
}

TEST_F(ConsoleLogDateCheckTest, TheCheckEndsWhenTheShutdownSignalFires) {
    FakeClock clock(beforeMidnight);
    ConsoleLogDateCheck check;
    std::thread running([&] { check.run(); });
    ASSERT_TRUE(clock.awaitDeadline(clock.steadyNow() + 60s));
    shutdownSignal.fire();
    running.join();  // returns without the clock moving
    EXPECT_EQ(lastConsoleLogDate(), "");
}

}  // namespace
}  // namespace halyx
