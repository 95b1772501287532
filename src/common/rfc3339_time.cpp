#include "common/rfc3339_time.hpp"

#include <ctime>

#include "common/text_format.hpp"

namespace halyx {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool charIs(std::string_view text, size_t pos, char expected) {
    return pos < text.size() && text[pos] == expected;
}

// Exactly `count` decimal digits at text[pos].
std::optional<int> readDigits(std::string_view text, size_t pos, size_t count) {
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (!isDigit(text[i])) {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// full-date = YYYY "-" MM "-" DD at the start of the text.
bool readFullDate(std::string_view text, WallClockTime& time) {
    std::optional<int> year = readDigits(text, 0, 4);
    std::optional<int> month = readDigits(text, 5, 2);
    std::optional<int> day = readDigits(text, 8, 2);
    if (!year || !month || !day || !charIs(text, 4, '-') || !charIs(text, 7, '-')) {
        return false;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) {
        return false;
    }
    time.year = *year;
    time.month = *month;
    time.day = *day;
    return true;
}

// partial-time = hh ":" mm ":" ss [ "." 1*digit ] at pos; the position after it.
std::optional<size_t> readPartialTime(std::string_view text, size_t pos, WallClockTime& time) {
    std::optional<int> hour = readDigits(text, pos, 2);
    std::optional<int> minute = readDigits(text, pos + 3, 2);
    std::optional<int> second = readDigits(text, pos + 6, 2);
    if (!hour || !minute || !second || !charIs(text, pos + 2, ':') || !charIs(text, pos + 5, ':')) {
        return std::nullopt;
    }
    if (*hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    size_t end = pos + 8;
    if (charIs(text, end, '.')) {
        size_t digitsStart = ++end;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
        }
        if (end == digitsStart) {
            return std::nullopt;
        }
    }
    time.hour = *hour;
    time.minute = *minute;
    time.second = *second;
    return end;
}

// time-offset = "Z" / ("+" / "-") hh ":" mm, ending the text.
bool readOffset(std::string_view text, size_t pos, WallClockTime& time) {
    if (charIs(text, pos, 'Z') || charIs(text, pos, 'z')) {
        time.offsetSeconds = 0;
        return pos + 1 == text.size();
    }
    bool east = charIs(text, pos, '+');
    if (!east && !charIs(text, pos, '-')) {
        return false;
    }
    std::optional<int> hours = readDigits(text, pos + 1, 2);
    std::optional<int> minutes = readDigits(text, pos + 4, 2);
    if (!hours || !minutes || !charIs(text, pos + 3, ':') || *hours > 23 || *minutes > 59 ||
        pos + 6 != text.size()) {
        return false;
    }
    int seconds = *hours * 3600 + *minutes * 60;
    time.offsetSeconds = east ? seconds : -seconds;
    return true;
}

}  // namespace

std::chrono::system_clock::time_point WallClockTime::instant() const {
    using namespace std::chrono;
    sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                   std::chrono::day{unsigned(day)}};
    sys_seconds local = date + hours{hour} + minutes{minute} + seconds{second};
    return local - seconds{offsetSeconds};
}

std::optional<WallClockTime> parseRfc3339(std::string_view text) {
    WallClockTime time;
    if (!readFullDate(text, time) || !(charIs(text, 10, 'T') || charIs(text, 10, 't'))) {
        return std::nullopt;
    }
    std::optional<size_t> timeEnd = readPartialTime(text, 11, time);
    if (!timeEnd || !readOffset(text, *timeEnd, time)) {
        return std::nullopt;
    }
    return time;
}

std::string formatRfc3339(const WallClockTime& time) {
    std::string text = strFormat("%04d-%02d-%02dT%02d:%02d:%02d", time.year, time.month, time.day,
                                 time.hour, time.minute, time.second);
    int offsetMinutes = time.offsetSeconds / 60;
    if (offsetMinutes == 0) {
        return text + "Z";
    }
    char sign = offsetMinutes < 0 ? '-' : '+';
    int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return text + strFormat("%c%02d:%02d", sign, magnitude / 60, magnitude % 60);
}

WallClockTime localWallClock(std::chrono::system_clock::time_point instant) {
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
    std::tm parts{};
    localtime_r(&seconds, &parts);
    WallClockTime time;
    time.year = parts.tm_year + 1900;
    time.month = parts.tm_mon + 1;
    time.day = parts.tm_mday;
    time.hour = parts.tm_hour;
    time.minute = parts.tm_min;
    time.second = parts.tm_sec;
    time.offsetSeconds = static_cast<int>(parts.tm_gmtoff);
    return time;
}

std::string_view monthAbbreviation(int month) {
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? months[month - 1] : std::string_view("???");
}

std::string formatDisplayDateTime(const WallClockTime& time) {
    return strFormat("%04d-%s-%02d %02d:%02d:%02d", time.year,
                     std::string(monthAbbreviation(time.month)).c_str(), time.day, time.hour,
                     time.minute, time.second);
}

}  // namespace halyx
