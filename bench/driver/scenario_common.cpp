#include "driver/scenarios.hpp"

#include <chrono>
#include <thread>

namespace halyx::bench {

SessionSpec sshSpec(const DriverConfig& config, size_t index, std::vector<Action> script) {
    SessionSpec spec;
    spec.transport = Transport::ssh;
    spec.source = config.sources.empty() ? "" : config.sources[index % config.sources.size()];
    spec.address = config.address;
    spec.port = config.port;
    spec.user = config.user;
    spec.password = config.password;
    spec.script = std::move(script);
    return spec;
}

SessionSpec directSpec(const DriverConfig& config, std::vector<Action> script) {
    SessionSpec spec;
    spec.transport = Transport::tcp;
    spec.address = config.hostAddress;
    spec.port = config.hostPort;
    spec.script = std::move(script);
    return spec;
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
            return counts.reached + counts.failed == results.size();
        },
        seconds);
}

std::string firstError(const std::vector<SessionResult*>& results) {
    for (const SessionResult* result : results) {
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
