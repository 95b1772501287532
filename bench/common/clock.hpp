// Monotonic time for the benchmarks, in nanoseconds.
#pragma once

#include <cstdint>

namespace halyx::bench {

int64_t nowNanos();

inline double nanosToMillis(int64_t nanos) {
    return static_cast<double>(nanos) / 1e6;
}
inline double nanosToSeconds(int64_t nanos) {
    return static_cast<double>(nanos) / 1e9;
}

}  // namespace halyx::bench
