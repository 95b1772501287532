/*
 * Reads CLOCK_MONOTONIC as one nanosecond count, so wall-clock changes do not distort intervals.
 */
#include "common/clock.hpp"

#include <time.h>

namespace halyx::bench {

int64_t nowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace halyx::bench
