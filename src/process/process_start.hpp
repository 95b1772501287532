// When this process started, as a wall time and as a steady reading, both
// taken while the process initialises.
#pragma once

#include <chrono>

#include "process/clock.hpp"

namespace halyx {

std::chrono::system_clock::time_point processStartWallTime();
TimePoint processStartSteadyTime();

}  // namespace halyx
