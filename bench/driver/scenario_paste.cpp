// User-to-host throughput: one session pastes `bytes` printable bytes as fast as the
// server's window lets it; the figure is the bytes over the time from the first byte
// written to the host's word that it has them all.
#include "common/clock.hpp"
#include "common/host_protocol.hpp"
#include "driver/proc_stats.hpp"
#include "driver/scenarios.hpp"

namespace halyx::bench {

namespace {

constexpr int kPasteAction = 2;  // greeting, hold, paste

}  // namespace

Result<JsonObject> runPaste(const DriverConfig& config, const PasteParams& params) {
    Engine engine;
    auto started = startFor(engine, config);
    if (!started) {
        return started.error();
    }
    std::vector<Action> script{awaitText(std::string(kGreeting)), hold(1), paste(params.bytes),
                               hold(2)};
    SessionResult& result = submit(engine, sshPlan(config, 0, script), 0);
    waitProgress({&result}, 1, config.timeout);
    settle(config);
    waitUntilQuiet(config.serverPid, 0.02, 30);
    std::vector<int> tree = processTree(config.serverPid);
    double cpuBefore = totalCpuSeconds(tree);
    releaseHolds(engine, 1);
    bool done = waitProgress({&result}, kPasteAction + 1, config.timeout);
    double cpuUsed = totalCpuSeconds(tree) - cpuBefore;
    releaseHolds(engine, 2);
    stopEngine(engine);

    bool complete = done && !result.failed.load() && result.actionDoneNanos.size() > kPasteAction &&
                    result.actionDoneNanos[kPasteAction] != 0;
    int64_t nanos =
        complete ? result.actionDoneNanos[kPasteAction] - result.actionStartNanos[kPasteAction] : 0;
    JsonObject out;
    addNumber(out, "bytes", static_cast<double>(params.bytes));
    addNumber(out, "complete", complete ? 1 : 0);
    addNumber(out, "mb_per_second",
              nanos > 0 ? static_cast<double>(params.bytes) / 1e6 / nanosToSeconds(nanos) : 0);
    addNumber(out, "seconds", nanosToSeconds(nanos));
    addNumber(out, "server_cpu_seconds", cpuUsed);
    addText(out, "cipher", result.cipher);
    addText(out, "first_error", firstError({&result}));
    return out;
}

}  // namespace halyx::bench
