// The updater's schedule on a clock that moves only when the test moves it.
#include "stats/database_updater.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "logging/utf8.hpp"
#include "process/clock.hpp"
#include "stats/stats_fixture.hpp"

namespace halyx {
namespace {

using std::chrono::seconds;

// Each wait jumps the clock to its deadline, until the stop after `ticks`
// waits; each write may take some time of its own.
struct ScriptedClock {
    TimePoint current = TimePoint{} + std::chrono::hours(1);
    int ticks = 0;
    std::chrono::nanoseconds writeTakes{0};
    std::vector<TimePoint> deadlines;
    std::vector<TimePoint> writes;

    UpdaterSchedule schedule(std::chrono::nanoseconds interval) {
        return UpdaterSchedule{interval, [this] { return current; },
                               [this](TimePoint deadline) {
                                   deadlines.push_back(deadline);
                                   if (static_cast<int>(deadlines.size()) > ticks) {
                                       return true;
                                   }
                                   current = deadline;
                                   return false;
                               }};
    }
    std::function<void()> write() {
        return [this] {
            writes.push_back(current);
            current += writeTakes;
        };
    }
};

TEST(DatabaseUpdater, WritesOnAFixedGridThenOnceMoreAtTheStop) {
    haveUTF8console = false;
    test::LogCapture log;
    ScriptedClock clock;
    clock.ticks = 3;
    TimePoint begin = clock.current;
    runDatabaseUpdater(clock.schedule(seconds(30)), 30, clock.write());
    std::vector<TimePoint> grid = {begin + seconds(30), begin + seconds(60), begin + seconds(90),
                                   begin + seconds(120)};
    EXPECT_EQ(clock.deadlines, grid);
    ASSERT_EQ(clock.writes.size(), 4u) << "three ticks and the last write";
    EXPECT_EQ(clock.writes[3], begin + seconds(90)) << "the last write comes at the stop";
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "Starting database updater with 30 second interval.",
                                 "Stopping database updater.",
                             }));
}

TEST(DatabaseUpdater, ATickMissedDuringASlowWriteIsSkippedNotCaughtUp) {
    ScriptedClock clock;
    clock.ticks = 2;
    clock.writeTakes = std::chrono::milliseconds(2500);
    TimePoint begin = clock.current;
    runDatabaseUpdater(clock.schedule(seconds(1)), 1, clock.write());
    // Writes at 1 s (ends at 3.5 s) and 4 s (ends at 6.5 s); the stop comes at
    // the wait for 7 s.
    std::vector<TimePoint> expected = {begin + seconds(1), begin + seconds(4), begin + seconds(7)};
    EXPECT_EQ(clock.deadlines, expected);
    EXPECT_EQ(clock.writes.size(), 3u);
}

TEST(DatabaseUpdater, TheLargestIntervalWaitsForeverWithoutOverflow) {
    ScriptedClock clock;
    clock.ticks = 1;
    runDatabaseUpdater(clock.schedule(seconds(9223372036)), 9223372036, clock.write());
    // An hour of uptime plus 9223372036 s is past the clock's range.
    EXPECT_EQ(clock.deadlines, (std::vector<TimePoint>{TimePoint::max(), TimePoint::max()}));
}

}  // namespace
}  // namespace halyx
