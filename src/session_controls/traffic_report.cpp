/*
 * Formats a traffic line from two byte counts, with each rate worked out over the same elapsed
 * time.
 */
#include "session_controls/traffic_report.hpp"

#include <cmath>
#include <limits>

#include "common/text_format.hpp"

namespace halyx {

uint64_t bytesPerSecond(uint64_t bytes, std::chrono::nanoseconds elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    // Covers negative time as well as zero, and keeps the division below away from both.
    if (!(seconds > 0)) {
        return 0;
    }
    // 1000 bytes in 1.5 s give 666.67, cut to 666.
    double rate = std::trunc(static_cast<double>(bytes) / seconds);
    // 2^64 as a double; anything at or above it does not fit.
    constexpr double beyondRange = 18446744073709551616.0;
    // Must come before the cast, because converting a double outside the target's range is
    // undefined behaviour.
    if (rate >= beyondRange) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(rate);
}

std::string trafficStatisticsLine(std::string_view label, uint64_t bytesIn, uint64_t bytesOut,
                                  std::chrono::nanoseconds elapsed) {
    std::string line = ">> ";
    line.append(label);
    line += " - in: ";
    line += formatBytes(bytesIn);
    line += ", out: ";
    line += formatBytes(bytesOut);
    line += ", in-rate: ";
    line += formatBytes(bytesPerSecond(bytesIn, elapsed));
    line += "/s, out-rate: ";
    line += formatBytes(bytesPerSecond(bytesOut, elapsed));
    line += "/s\r\n";
    return line;
}

}  // namespace halyx
