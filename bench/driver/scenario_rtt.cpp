// Keystroke echo round trips through the server, and straight to the TELNET host from
// the same client as the floor; optionally while idle and bulk sessions load the server.
// The measuring sessions run on thread 0; the load on the other threads.
#include <algorithm>

#include "common/clock.hpp"
#include "common/host_protocol.hpp"
#include "driver/proc_stats.hpp"
#include "driver/scenarios.hpp"

namespace halyx::bench {

namespace {

// The releases in this scenario stop at 3, so a hold on this value lasts until the engine is
// stopped.
constexpr uint64_t kNeverReleased = UINT64_MAX;

// Keeps load off thread 0 where possible: with 4 threads, sessions 0 to 3 go to threads 1, 2, 3
// and 1. A single thread has to carry both.
int loadWorker(const DriverConfig& config, int i) {
    return config.threads > 1 ? 1 + i % (config.threads - 1) : 0;
}

// Opens the idle and bulk sessions; returns them with the count of bulk sessions first.
std::vector<SessionResult*> openLoad(Engine& engine, const DriverConfig& config,
                                     const RttParams& params, std::vector<SessionResult*>& bulks) {
    // Idle sessions are the return value, while bulk sessions are appended to the caller's
    // `bulks`; the two need different progress to count as ready.
    std::vector<SessionResult*> idle;
    std::string greeting(kGreeting);
    for (int i = 0; i < params.bulk; ++i) {
        std::vector<Action> script{awaitText(greeting),
                                   sendText(std::string(1, kCommandByte) + "B0\n"), drain()};
        bulks.push_back(&submit(engine, sshPlan(config, static_cast<size_t>(i), script),
                                loadWorker(config, i)));
    }
    for (int i = 0; i < params.idle; ++i) {
        std::vector<Action> script{awaitText(greeting), hold(kNeverReleased)};
        idle.push_back(&submit(engine, sshPlan(config, static_cast<size_t>(i), script),
                               loadWorker(config, i)));
    }
    return idle;
}

}  // namespace

// Opens the load first, then two probe sessions, and releases the probes one after the other by
// count. Release 1 starts the direct echoes, 2 the served ones, and 3 lets both go on past their
// last hold.
Result<JsonObject> runRtt(const DriverConfig& config, const RttParams& params) {
    Engine engine;
    auto started = startFor(engine, config);
    if (!started) {
        return started.error();
    }
    std::vector<SessionResult*> bulks;
    std::vector<SessionResult*> idle = openLoad(engine, config, params, bulks);
    waitProgress(idle, 1, config.timeout);
    // Bulk sessions must finish two actions, the greeting and the send, so they are at their drain
    // when this is met; idle ones need just the greeting.
    waitProgress(bulks, 2, config.timeout);
    Tally idleOpen = tally(idle, 1);

    std::string greeting(kGreeting);
    auto rounds = static_cast<uint64_t>(params.samples);
    // Both probes use worker 0 but wait on different counts, so the direct rounds are normally
    // over before the served ones begin and the two do not disturb each other's timing.
    SessionResult& direct = submit(
        engine, directPlan(config, {awaitText(greeting), hold(1), echoRounds(rounds), hold(2)}), 0);
    SessionResult& served = submit(
        engine, sshPlan(config, 0, {awaitText(greeting), hold(2), echoRounds(rounds), hold(3)}), 0);
    std::vector<SessionResult*> probes{&direct, &served};
    // Both connections are set up before any timing, so login and connect work stays out of the
    // echo figures.
    waitProgress(probes, 1, config.timeout);
    settle(config);

    uint64_t drainedBefore = 0;
    for (SessionResult* b : bulks) {
        drainedBefore += b->drained;  // read racily: only a rate estimate
    }
    int64_t loadStart = nowNanos();
    releaseHolds(engine, 1);
    // Progress 3 covers greeting, hold and all echo rounds. The hold that follows keeps the
    // finished direct session open while the served one is measured.
    waitProgress({&direct}, 3, config.timeout);
    releaseHolds(engine, 2);
    waitProgress({&served}, 3, config.timeout);
    // The byte counts bracket both probe phases, so the bulk rate is an average over the two: 300
    // million bytes more in 10 seconds gives 30 MB per second.
    uint64_t drainedAfter = 0;
    for (SessionResult* b : bulks) {
        drainedAfter += b->drained;
    }
    double loadSeconds = nanosToSeconds(nowNanos() - loadStart);
    releaseHolds(engine, 3);
    // Stopped before the round-trip lists are read below, so the workers are no longer adding to
    // them.
    stopEngine(engine);

    JsonObject out;
    addNumber(out, "idle_sessions", static_cast<double>(idleOpen.reached));
    addNumber(out, "bulk_sessions", static_cast<double>(bulks.size()));
    addNumber(out, "bulk_mb_per_second",
              loadSeconds > 0
                  ? static_cast<double>(drainedAfter - drainedBefore) / 1e6 / loadSeconds
                  : 0);
    addPercentiles(out, "direct", percentilesMillis(direct.rttNanos));
    addPercentiles(out, "served", percentilesMillis(served.rttNanos));
    addText(out, "first_error", firstError({&direct, &served}));
    addText(out, "load_error", firstError(idle));
    return out;
}

}  // namespace halyx::bench
