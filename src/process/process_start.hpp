// When this process started, as a wall time and as a steady reading.
#pragma once

#include <ctime>

#include "process/clock.hpp"

namespace halyx {

std::time_t processStartWallTime();
TimePoint processStartSteadyTime();

}  // namespace halyx
