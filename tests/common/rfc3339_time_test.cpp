#include "common/rfc3339_time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

namespace halyx {
namespace {

using std::chrono::system_clock;

TEST(Rfc3339Parse, ReadsTheFieldsAndTheOffsetAsWritten) {
    struct Case {
        const char* text;
        WallClockTime expected;
    };
    const Case cases[] = {
        {"2024-03-03T14:05:09+01:00", {2024, 3, 3, 14, 5, 9, 3600}},
        {"2024-03-03T13:05:09Z", {2024, 3, 3, 13, 5, 9, 0}},
        {"1999-12-31t23:59:59z", {1999, 12, 31, 23, 59, 59, 0}},
        {"2024-02-29T00:00:00.123456789-05:30", {2024, 2, 29, 0, 0, 0, -(5 * 3600 + 30 * 60)}},
    };
    for (const Case& c : cases) {
        std::optional<WallClockTime> parsed = parseRfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->year, c.expected.year) << c.text;
        EXPECT_EQ(parsed->month, c.expected.month) << c.text;
        EXPECT_EQ(parsed->day, c.expected.day) << c.text;
        EXPECT_EQ(parsed->hour, c.expected.hour) << c.text;
        EXPECT_EQ(parsed->minute, c.expected.minute) << c.text;
        EXPECT_EQ(parsed->second, c.expected.second) << c.text;
        EXPECT_EQ(parsed->offsetSeconds, c.expected.offsetSeconds) << c.text;
    }
}

TEST(Rfc3339Parse, RefusesWhatIsNotADateTime) {
    for (const char* text :
         {"", "0", "2024-03-03", "2024-03-03 14:05:09Z", "2024-03-03T14:05:09",
          "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
          "2024-03-03T24:00:00Z", "2024-03-03T14:60:00Z", "2024-03-03T14:05:09.Z",
          "2024-03-03T14:05:09+0100", "2024-03-03T14:05:09+01:00 ", "2024-03-03T14:05:09+24:00",
          "24-03-03T14:05:09Z"}) {
        EXPECT_FALSE(parseRfc3339(text)) << text;
    }
}

TEST(Rfc3339Format, WholeSecondsWithZOrTheNumericOffset) {
    EXPECT_EQ(formatRfc3339({2024, 3, 3, 14, 5, 9, 3600}), "2024-03-03T14:05:09+01:00");
    EXPECT_EQ(formatRfc3339({2024, 3, 3, 13, 5, 9, 0}), "2024-03-03T13:05:09Z");
    EXPECT_EQ(formatRfc3339({2024, 3, 3, 8, 35, 9, -(4 * 3600 + 30 * 60)}),
              "2024-03-03T08:35:09-04:30");
}

TEST(Rfc3339Time, TheInstantIsTheSameWhateverTheOffset) {
    system_clock::time_point utc = parseRfc3339("2024-03-03T13:05:09Z")->instant();
    EXPECT_EQ(parseRfc3339("2024-03-03T14:05:09+01:00")->instant(), utc);
    EXPECT_EQ(parseRfc3339("2024-03-03T08:35:09-04:30")->instant(), utc);
    EXPECT_EQ(system_clock::to_time_t(utc), 1709471109);
}

TEST(Rfc3339Time, LocalReadingCarriesTheZoneOffsetAndRoundTrips) {
    const char* saved = getenv("TZ");
    std::string savedTz = saved ? saved : "";
    setenv("TZ", "CET-1", 1);
    tzset();
    system_clock::time_point instant = system_clock::from_time_t(1709471109);
    WallClockTime local = localWallClock(instant + std::chrono::milliseconds(900));
    EXPECT_EQ(formatRfc3339(local), "2024-03-03T14:05:09+01:00");
    EXPECT_EQ(parseRfc3339(formatRfc3339(local))->instant(), instant);
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(formatRfc3339(localWallClock(instant)), "2024-03-03T13:05:09Z");
    if (saved) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Rfc3339Time, DisplayFormIsAsReadWithTheEnglishMonth) {
    EXPECT_EQ(formatDisplayDateTime(*parseRfc3339("2024-03-03T14:05:09+01:00")),
              "2024-Mar-03 14:05:09");
    EXPECT_EQ(formatDisplayDateTime(*parseRfc3339("2025-12-31T23:59:59-08:00")),
              "2025-Dec-31 23:59:59");
}

}  // namespace
}  // namespace halyx
