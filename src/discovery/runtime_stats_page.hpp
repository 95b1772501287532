// The live runtime-statistics page: a self-contained page whose script asks
// the feed beside it for a sample every second and plots the last five minutes.
#pragma once

#include <string>

namespace halyx {

// The page at "/debug/runtime/".
std::string runtimeStatsPage();

// One sample for "/debug/runtime/feed", as JSON: the time, the uptime, the
// memory figures, the live threads, the processor time used and the open
// descriptors.
std::string runtimeStatsSample();

}  // namespace halyx
