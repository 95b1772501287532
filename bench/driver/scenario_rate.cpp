// Sessions per second: from the TCP connect to the first byte of the host's greeting,
// as many as the server takes, for a fixed count or a fixed time, whichever ends first.
#include <algorithm>

#include "common/clock.hpp"
#include "common/host_protocol.hpp"
#include "driver/scenarios.hpp"

namespace halyx::bench {

// Submits every session at once and leaves the pacing to the workers' opening limit. Each script
// only awaits the greeting, so the completion time of action 0 marks a session as set up.
Result<JsonObject> runRate(const DriverConfig& config, const RateParams& params) {
    Engine engine;
    auto started = startFor(engine, config);
    if (!started) {
        return started.error();
    }
    std::vector<SessionResult*> results;
    int64_t begin = nowNanos();
    for (int i = 0; i < params.sessions; ++i) {
        results.push_back(&submit(
            engine, sshPlan(config, static_cast<size_t>(i), {awaitText(std::string(kGreeting))})));
    }
    // Running out of time is an ordinary outcome here, so the return value is not used; the
    // results themselves tell what was done.
    waitFor(
        [&] {
            return std::all_of(results.begin(), results.end(), [](const SessionResult* r) {
                return r->finished.load(std::memory_order_acquire);
            });
        },
        params.seconds);
    // Taken before the engine stops, so that a greeting stamped during shutdown falls after `end`
    // and is not counted as done.
    int64_t end = nowNanos();
    stopEngine(engine);

    std::vector<int64_t> latencies;
    int64_t lastDone = begin;
    size_t failed = 0;
    std::string cipher;
    for (SessionResult* result : results) {
        int64_t done = result->actionDoneNanos.empty() ? 0 : result->actionDoneNanos[0];
        if (result->failed.load() || done == 0 || done > end) {
            // A session the time limit kept from starting is neither done nor failed. Any other
            // one without a greeting in time counts as failed.
            failed += result->error != "never started" ? 1 : 0;
            continue;
        }
        latencies.push_back(done - result->startNanos);
        // The rate runs to the last greeting, not to the end of the wait: 100 sessions with the
        // last at 4 seconds make 25 per second, however long the wait went on.
        lastDone = std::max(lastDone, done);
        cipher = result->cipher;
    }
    double elapsed = nanosToSeconds(lastDone - begin);
    JsonObject out;
    addNumber(out, "sessions_started", static_cast<double>(params.sessions));
    addNumber(out, "sessions_done", static_cast<double>(latencies.size()));
    addNumber(out, "sessions_failed", static_cast<double>(failed));
    addNumber(out, "seconds", elapsed);
    // With no session done, `lastDone` is still `begin`, so elapsed is 0 and the rate is reported
    // as 0.
    addNumber(out, "sessions_per_second",
              elapsed > 0 ? static_cast<double>(latencies.size()) / elapsed : 0);
    addPercentiles(out, "setup_latency", percentilesMillis(latencies));
    addText(out, "cipher", cipher);
    addText(out, "first_error", firstError(results));
    return out;
}

}  // namespace halyx::bench
