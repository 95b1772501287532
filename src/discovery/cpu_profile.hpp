// CPU profiles of the whole process from gperftools' profiler, in its own
// format (google-pprof reads it together with the program file).
#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"

namespace halyx {

inline constexpr std::chrono::seconds longestCpuProfile{300};

// Samples the process for the given time and returns the profile. One profile
// at a time: a second request meanwhile fails at once.
Result<std::string> takeCpuProfile(std::chrono::seconds duration);

}  // namespace halyx
