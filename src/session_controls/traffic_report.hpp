// The traffic statistics lines a session shows its user: byte counts and rates
// of one side of the link, as in the closing report and the status report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace halyx {

// bytes divided by the elapsed time in seconds (with its fraction), truncated to
// whole bytes per second. A rate that cannot be computed (no time has passed)
// is 0; one beyond the 64-bit range stays at the largest value.
uint64_t bytesPerSecond(uint64_t bytes, std::chrono::nanoseconds elapsed);

// ">> <label> - in: ..., out: ..., in-rate: .../s, out-rate: .../s\r\n", every
// figure through formatBytes. label is "SSH" or "NVT".
std::string trafficStatisticsLine(std::string_view label, uint64_t bytesIn, uint64_t bytesOut,
                                  std::chrono::nanoseconds elapsed);

}  // namespace halyx
