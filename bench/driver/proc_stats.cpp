/*
 * Measures a process tree by reading /proc. The tree is rebuilt from parent IDs on each call, and
 * the memory and CPU sums take the resulting list of IDs, so a caller can reuse one snapshot for
 * several readings. Processes that vanish in between add nothing, because their files can no
 * longer be read.
 */
#include "driver/proc_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/clock.hpp"

namespace halyx::bench {

namespace {

// Fields of /proc/<pid>/stat after the command name: state is field 3.
bool readStatFields(int pid, std::vector<std::string>& fields) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    // The command name may itself hold spaces and parentheses, so the last ')' marks its end.
    // Skipping two characters puts state, field 3, at index 0; field N is therefore at N - 3.
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream rest(line.substr(close + 2));
    fields.clear();
    std::string field;
    while (rest >> field) {
        fields.push_back(field);
    }
    // More than 13 entries guarantees that the indexes used by the callers, 1, 11 and 12, exist.
    return fields.size() > 13;
}

std::map<int, int> parentsOfAll() {
    std::map<int, int> parents;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return parents;
    }
    std::vector<std::string> fields;
    while (dirent* entry = readdir(dir)) {
        int pid = atoi(entry->d_name);
        if (pid > 0 && readStatFields(pid, fields)) {
            parents[pid] = atoi(fields[1].c_str());  // field 4: ppid
        }
    }
    closedir(dir);
    return parents;
}

}  // namespace

std::vector<int> processTree(int root) {
    std::map<int, int> parents = parentsOfAll();
    std::vector<int> tree{root};
    // The vector grows while it is walked, so children found in one round are searched for their
    // own children later. With 10 as root, 11 under 10 and 12 under 11, it becomes 10, 11, 12.
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

int64_t totalPssKiB(const std::vector<int>& pids) {
    int64_t total = 0;
    for (int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        int64_t value = 0;
        std::string unit;
        while (in >> key) {
            if (key == "Pss:") {
                in >> value >> unit;
                total += value;
                break;
            }
            // Skips the rest of a line whose first word is not the wanted key, including the
            // address range heading the file.
            in.ignore(1 << 20, '\n');
        }
    }
    return total;
}

double totalCpuSeconds(const std::vector<int>& pids) {
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    std::vector<std::string> fields;
    for (int pid : pids) {
        if (readStatFields(pid, fields)) {
            // fields 14 and 15 (utime, stime) sit at 11 and 12 after the name
            total += (atof(fields[11].c_str()) + atof(fields[12].c_str())) / ticks;
        }
    }
    return total;
}

double waitUntilQuiet(int root, double share, double seconds) {
    int64_t start = nowNanos();
    for (;;) {
        std::vector<int> tree = processTree(root);
        double before = totalCpuSeconds(tree);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        double used = totalCpuSeconds(tree) - before;
        double waited = nanosToSeconds(nowNanos() - start);
        // The share is scaled to the quarter-second sample: 0.02 allows less than 0.005 CPU
        // seconds. The time limit is tested only after a sample, so even a zero limit waits once.
        if (used < share * 0.25 || waited >= seconds) {
            return waited;
        }
    }
}

}  // namespace halyx::bench
