// What the server side costs, read from /proc: the processes of a server (a root
// process and all its descendants), their proportional set size and their CPU time.
#pragma once

#include <cstdint>
#include <vector>

namespace halyx::bench {

// The root and every process descended from it, as they are now.
std::vector<int> processTree(int root);
// Sum of Pss over the processes, in KiB, from /proc/<pid>/smaps_rollup.
int64_t totalPssKiB(const std::vector<int>& pids);
// Sum of user and system time over the processes (all their threads), in seconds.
double totalCpuSeconds(const std::vector<int>& pids);
// Waits until the server tree uses less than `share` of one CPU over a quarter second,
// at most `seconds`. Returns the seconds waited.
double waitUntilQuiet(int root, double share, double seconds);

}  // namespace halyx::bench
