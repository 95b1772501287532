// The watched session's throughput with a monitor that has stopped reading, against the
// same session before any monitor came. The watched session learns its shareable
// username from the escape menu's status report.
#include "common/clock.hpp"
#include "common/host_protocol.hpp"
#include "driver/proc_stats.hpp"
#include "driver/scenarios.hpp"

namespace halyx::bench {

namespace {

// Actions of the watched session; the indexes below point into it.
std::vector<Action> watchedScript(uint64_t bytes) {
    return {awaitText(std::string(kGreeting)),
            sendText("\x1d"
                     "s"),
            capture(">> LNK - Username '", "'"),
            awaitText("[BACK TO HOST]\r\n"),
            hold(1),
            bulk(bytes),  // 5: no monitor
            hold(2),
            bulk(bytes),  // 7: stalled monitor attached
            hold(3)};
}
constexpr int kReadyForBulk = 4;
constexpr int kBulkAlone = 5;
constexpr int kBulkWatched = 7;

double rateOf(const SessionResult& result, int action, uint64_t bytes) {
    int64_t nanos = result.actionDoneNanos[action] - result.actionStartNanos[action];
    return nanos > 0 ? static_cast<double>(bytes) / 1e6 / nanosToSeconds(nanos) : 0;
}

}  // namespace

Result<JsonObject> runMonitor(const DriverConfig& config, const MonitorParams& params) {
    waitUntilQuiet(config.serverPid, 0.02, 60);
    Engine engine;
    auto started = startFor(engine, config);
    if (!started) {
        return started.error();
    }
    SessionResult& watched = submit(engine, sshPlan(config, 0, watchedScript(params.bytes)), 0);
    if (!waitProgress({&watched}, kReadyForBulk, config.timeout) || watched.failed.load()) {
        std::string why = "watched session did not reach the bulk phase: " + watched.error;
        stopEngine(engine);
        return makeError(why);
    }
    std::string shareName = watched.captured;
    settle(config);
    releaseHolds(engine, 1);
    waitProgress({&watched}, kBulkAlone + 1, config.timeout);

    DriverConfig monitorConfig = config;
    monitorConfig.user = params.control ? "control" : shareName;
    std::vector<Action> monitorScript{awaitText("Send Control-] to disconnect.\r\n"), stall(3),
                                      drain()};
    if (params.control) {
        // An ordinary idle session in the monitor's place: the watched one stays alone.
        monitorScript = {awaitText(std::string(kGreeting)), hold(3)};
    }
    SessionResult& monitor = submit(engine, sshPlan(monitorConfig, 1, monitorScript), 1);
    waitProgress({&monitor}, 1, config.timeout);
    bool attached = !monitor.failed.load() && monitor.progress.load() >= 1;
    settle(config);  // the monitor's socket buffers fill before the measured transfer
    releaseHolds(engine, 2);
    waitProgress({&watched}, kBulkWatched + 1, config.timeout);
    releaseHolds(engine, 3);
    waitFor([&] { return monitor.finished.load(); }, 15);
    stopEngine(engine);

    JsonObject out;
    addNumber(out, "control_without_monitor", params.control ? 1 : 0);
    addText(out, "share_username_seen", shareName.empty() ? "no" : "yes");
    addNumber(out, "monitor_attached", attached ? 1 : 0);
    addNumber(out, "bytes", static_cast<double>(params.bytes));
    double alone = rateOf(watched, kBulkAlone, params.bytes);
    double withMonitor = rateOf(watched, kBulkWatched, params.bytes);
    addNumber(out, "mb_per_second_no_monitor", alone);
    addNumber(out, "mb_per_second_stalled_monitor", withMonitor);
    addNumber(out, "ratio", alone > 0 ? withMonitor / alone : 0);
    addNumber(out, "monitor_bytes_received", static_cast<double>(monitor.bytesRead));
    addText(out, "monitor_end", monitor.error.empty() ? "closed by the gateway" : monitor.error);
    addText(out, "first_error", watched.error);
    return out;
}

}  // namespace halyx::bench
