#include "session_controls/traffic_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace halyx {
namespace {

using namespace std::chrono_literals;

TEST(TrafficReport, RatesUseTheUnroundedTimeAndAreTruncated) {
    struct Case {
        uint64_t bytes;
        std::chrono::nanoseconds elapsed;
        uint64_t want;
    } cases[] = {
        {999, 2500ms, 399},  // 399.6
        {100, 500ms, 200},   // less than a second raises the rate
        {10, 3s, 3},         // 3.33
        {0, 0s, 0},          // no time has passed: no rate rather than a division by zero
        {5, 0s, 0},
        {5, -1s, 0},
        {std::numeric_limits<uint64_t>::max(), 1ns, std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytesPerSecond(c.bytes, c.elapsed), c.want)
            << c.bytes << " in " << c.elapsed.count() << " ns";
    }
}

TEST(TrafficReport, LineShowsCountsAndRatesThroughFormatBytes) {
    EXPECT_EQ(trafficStatisticsLine("SSH", 3072, 0, 2s),
              ">> SSH - in: 3.00 KiB, out: 0 B, in-rate: 1.50 KiB/s, out-rate: 0 B/s\r\n");
    EXPECT_EQ(trafficStatisticsLine("NVT", 1073741824, 1023, 1s),
              ">> NVT - in: 1.00 GiB, out: 1023 B, in-rate: 1.00 GiB/s, out-rate: 1023 B/s\r\n");
}

}  // namespace
}  // namespace halyx
