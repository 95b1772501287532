// Host-to-user throughput: each of `parallel` sessions asks the host for `bytes`
// bytes at the same moment; the figure is all bytes over the time until the last
// session has them.
#include <algorithm>

#include "common/clock.hpp"
#include "common/host_protocol.hpp"
#include "driver/proc_stats.hpp"
#include "driver/scenarios.hpp"

namespace halyx::bench {

namespace {

// An index into the script, counted from 0. Progress counts finished actions, so the bulk transfer
// is over when progress reaches kBulkAction + 1 = 3.
constexpr int kBulkAction = 2;  // greeting, hold, bulk

// Decimal megabytes: 100000000 bytes in 0.5 s give 200. A time of zero or less gives 0 and avoids
// the division.
double megabytesPerSecond(uint64_t bytes, int64_t nanos) {
    return nanos > 0 ? static_cast<double>(bytes) / 1e6 / nanosToSeconds(nanos) : 0;
}

}  // namespace

Result<JsonObject> runThroughput(const DriverConfig& config, const ThroughputParams& params) {
    Engine engine;
    auto started = startFor(engine, config);
    if (!started) {
        return started.error();
    }
    std::vector<SessionResult*> results;
    for (int i = 0; i < params.parallel; ++i) {
        // The first hold lines all sessions up behind one release. The second keeps them open
        // after the transfer, so that closing sessions does not mix with transfers still running.
        std::vector<Action> script{awaitText(std::string(kGreeting)), hold(1), bulk(params.bytes),
                                   hold(2)};
        results.push_back(&submit(engine, sshPlan(config, static_cast<size_t>(i), script)));
    }
    waitProgress(results, 1, config.timeout);  // greeting seen, now holding
    settle(config);
    waitUntilQuiet(config.serverPid, 0.02, 30);
    // The process list is taken once and used for both CPU readings, so the difference compares
    // the same processes.
    std::vector<int> tree = processTree(config.serverPid);
    double cpuBefore = totalCpuSeconds(tree);
    releaseHolds(engine, 1);
    bool done = waitProgress(results, kBulkAction + 1, config.timeout);
    // Read before the second release, which keeps the cost of closing the sessions out of the
    // figure.
    double cpuUsed = totalCpuSeconds(tree) - cpuBefore;
    releaseHolds(engine, 2);
    stopEngine(engine);

    int64_t first = INT64_MAX;
    int64_t last = 0;
    double slowest = 0;
    size_t complete = 0;
    for (SessionResult* result : results) {
        // The size test comes first because the time array is empty until the script has run; a 0
        // means the bulk action never finished.
        if (result->failed.load() || result->actionDoneNanos.size() <= kBulkAction ||
            result->actionDoneNanos[kBulkAction] == 0) {
            continue;
        }
        ++complete;
        int64_t start = result->actionStartNanos[kBulkAction];
        int64_t end = result->actionDoneNanos[kBulkAction];
        first = std::min(first, start);
        last = std::max(last, end);
        double rate = megabytesPerSecond(params.bytes, end - start);
        // Here 0 means that no session has been counted yet.
        slowest = slowest == 0 ? rate : std::min(slowest, rate);
    }
    JsonObject out;
    addNumber(out, "parallel", params.parallel);
    addNumber(out, "bytes_per_session", static_cast<double>(params.bytes));
    addNumber(out, "complete", static_cast<double>(complete));
    addNumber(out, "all_done", done ? 1 : 0);
    // The window runs from the earliest start to the latest end among complete sessions, and only
    // their bytes count. Four sessions of 100 MB within 2 s give 200 MB/s, even if each alone took
    // less time.
    double total = megabytesPerSecond(params.bytes * complete, complete > 0 ? last - first : 0);
    addNumber(out, "mb_per_second", total);
    addNumber(out, "slowest_session_mb_per_second", slowest);
    addNumber(out, "seconds", complete > 0 ? nanosToSeconds(last - first) : 0);
    addNumber(out, "server_cpu_seconds", cpuUsed);
    addText(out, "cipher", results.empty() ? "" : results[0]->cipher);
    addText(out, "first_error", firstError(results));
    return out;
}

}  // namespace halyx::bench
