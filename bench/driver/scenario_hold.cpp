// Idle sessions held: how many open, what they cost in memory and CPU while they sit
// idle, and whether every one still answers an echo afterwards.
#include <chrono>
#include <thread>

#include "common/clock.hpp"
#include "common/host_protocol.hpp"
#include "driver/proc_stats.hpp"
#include "driver/scenarios.hpp"

namespace halyx::bench {

// Takes a memory baseline, opens the sessions, measures the server while they sit at their first
// hold, then releases them for one echo each. Figures are gathered before or after shutdown but
// reported only at the end.
Result<JsonObject> runHold(const DriverConfig& config, const HoldParams& params) {
    // Work left over from earlier activity would blur the baseline, so memory is read only after
    // the server calms down or a minute has passed.
    double quietBefore = waitUntilQuiet(config.serverPid, 0.02, 60);
    int64_t pssBefore = totalPssKiB(processTree(config.serverPid));

    Engine engine;
    auto started = startFor(engine, config);
    if (!started) {
        return started.error();
    }
    std::vector<SessionResult*> results;
    int64_t begin = nowNanos();
    for (int i = 0; i < params.sessions; ++i) {
        // Progress counts finished actions: 1 means the greeting arrived and the session sits at
        // its first hold, 3 means the echo came back. The second hold keeps it open while the
        // answers are tallied.
        std::vector<Action> script{awaitText(std::string(kGreeting)), hold(1), echoRounds(1),
                                   hold(2)};
        results.push_back(&submit(engine, sshPlan(config, static_cast<size_t>(i), script)));
    }
    waitProgress(results, 1, config.timeout);
    double openSeconds = nanosToSeconds(nowNanos() - begin);
    Tally opened = tally(results, 1);

    // Lets the cost of opening sessions die down, for at most 10 seconds, so that it is not
    // charged to the idle period.
    waitUntilQuiet(config.serverPid, 0.02, 10);
    std::vector<int> tree = processTree(config.serverPid);
    double cpuBefore = totalCpuSeconds(tree);
    int64_t holdStart = nowNanos();
    std::this_thread::sleep_for(std::chrono::duration<double>(params.holdSeconds));
    // The tree is read afresh so that the memory sum and process count describe the server at the
    // end of the hold.
    tree = processTree(config.serverPid);
    double cpuUsed = totalCpuSeconds(tree) - cpuBefore;
    // The measured time is used for the CPU percentage rather than the requested one, since a
    // sleep can run over.
    double held = nanosToSeconds(nowNanos() - holdStart);
    int64_t pssHeld = totalPssKiB(tree);
    size_t processes = tree.size();

    releaseHolds(engine, 1);
    waitProgress(results, 3, 60);
    Tally answered = tally(results, 3);
    std::vector<int64_t> echoes;
    for (SessionResult* result : results) {
        // Sessions without a finished round trip are left out, so the percentiles cover answered
        // echoes only.
        if (!result->failed.load() && !result->rttNanos.empty()) {
            echoes.push_back(result->rttNanos[0]);
        }
    }
    releaseHolds(engine, 2);
    stopEngine(engine);

    JsonObject out;
    addNumber(out, "sessions", params.sessions);
    addNumber(out, "opened", static_cast<double>(opened.reached));
    addNumber(out, "open_seconds", openSeconds);
    addNumber(out, "held_seconds", held);
    addNumber(out, "answered_echo", static_cast<double>(answered.reached));
    addNumber(out, "failed", static_cast<double>(answered.failed));
    addPercentiles(out, "echo_after_hold", percentilesMillis(echoes));
    addNumber(out, "server_processes", static_cast<double>(processes));
    addNumber(out, "pss_before_kib", static_cast<double>(pssBefore));
    addNumber(out, "pss_held_kib", static_cast<double>(pssHeld));
    // Divides the growth by sessions that opened, not those asked for: 50000 KiB more over 100
    // opened gives 500 each. With none opened it reports 0.
    addNumber(out, "pss_per_session_kib",
              opened.reached > 0
                  ? static_cast<double>(pssHeld - pssBefore) / static_cast<double>(opened.reached)
                  : 0);
    addNumber(out, "cpu_seconds_idle", cpuUsed);
    // 0.3 CPU seconds over a 30 second hold gives 1 percent.
    addNumber(out, "cpu_percent_of_one_cpu", held > 0 ? cpuUsed / held * 100 : 0);
    addNumber(out, "quiet_wait_seconds", quietBefore);
    addText(out, "first_error", firstError(results));
    return out;
}

}  // namespace halyx::bench
