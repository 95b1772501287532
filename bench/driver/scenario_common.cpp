/*
 * Holds the steps the scenarios share: building session plans, starting an engine from the
 * configuration, and waiting on results. Plans carry the script and the endpoint; once submitted,
 * their progress and failure flags are polled through atomics until each session has either got
 * far enough or failed.
 */
#include "driver/scenarios.hpp"

#include <chrono>
#include <thread>

namespace halyx::bench {

SessionPlan sshPlan(const DriverConfig& config, size_t index, std::vector<Action> script) {
    SessionPlan plan;
    plan.transport = Transport::ssh;
    // Sessions take the sources in turn: with 3 of them, index 4 uses the second. A colon marks an
    // IPv6 source, which needs the IPv6 destination; an empty source uses the plain address.
    plan.source = config.sources.empty() ? "" : config.sources[index % config.sources.size()];
    bool ipv6Source = plan.source.find(':') != std::string::npos;
    plan.address = ipv6Source ? config.address6 : config.address;
    plan.port = config.port;
    plan.user = config.user;
    plan.password = config.password;
    plan.script = std::move(script);
    return plan;
}

SessionPlan directPlan(const DriverConfig& config, std::vector<Action> script) {
    SessionPlan plan;
    plan.transport = Transport::tcp;
    plan.address = config.hostAddress;
    plan.port = config.hostPort;
    plan.script = std::move(script);
    return plan;
}

Status startFor(Engine& engine, const DriverConfig& config) {
    EngineOptions options;
    options.threads = config.threads;
    options.maxOpeningPerThread = config.maxOpeningPerThread;
    options.keyPath = config.keyPath;
    return startEngine(engine, options);
}

Tally tally(const std::vector<SessionResult*>& results, int progress) {
    Tally counts;
    for (const SessionResult* result : results) {
        // Failure is tested first, so a session that got far enough and then failed counts once,
        // as failed.
        if (result->failed.load(std::memory_order_acquire)) {
            ++counts.failed;
        } else if (result->progress.load(std::memory_order_acquire) >= progress) {
            ++counts.reached;
        }
    }
    return counts;
}

bool waitProgress(const std::vector<SessionResult*>& results, int progress, double seconds) {
    return waitFor(
        [&] {
            Tally counts = tally(results, progress);
            // True also when sessions failed, so callers needing success must check that
            // themselves. An empty list is satisfied at once.
            return counts.reached + counts.failed == results.size();
        },
        seconds);
}

std::string firstError(const std::vector<SessionResult*>& results) {
    for (const SessionResult* result : results) {
        // The acquire load comes before the error text is read, as the text belongs to the failing
        // session's thread.
        if (result->failed.load(std::memory_order_acquire)) {
            return result->error;
        }
    }
    return "";
}

void settle(const DriverConfig& config) {
    std::this_thread::sleep_for(std::chrono::duration<double>(config.settleSeconds));
}

}  // namespace halyx::bench
