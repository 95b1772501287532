// RFC 3339 date-time texts ("2025-03-03T14:05:09+01:00", "2025-03-03T13:05:09Z"):
// a wall-clock reading with the offset it was taken in.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halyx {

struct WallClockTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;         // 0..60 (60 is a leap second)
    int offsetSeconds = 0;  // east of UTC

    // The instant this reading stands for.
    std::chrono::system_clock::time_point instant() const;
};

// Parses date-time = full-date "T" full-time, with an optional fraction of a
// second (dropped) and "Z" or a numeric offset; "t" and "z" are accepted as
// RFC 3339 allows. Nothing when the text is not of that form or a field is out
// of range.
std::optional<WallClockTime> parseRfc3339(std::string_view text);

// Whole seconds, no fraction, "Z" for a zero offset, else +hh:mm or -hh:mm.
std::string formatRfc3339(const WallClockTime& time);

// The local reading of an instant (the process's time zone, UTC with --utc),
// with the zone's offset at that instant.
WallClockTime localWallClock(std::chrono::system_clock::time_point instant);

// YYYY-Mon-DD HH:MM:SS with the English three-letter month, as read (no zone
// conversion).
std::string formatDisplayDateTime(const WallClockTime& time);

// The English three-letter name of a month 1..12 ("Jan" ...).
std::string_view monthAbbreviation(int month);

}  // namespace halyx
