/*
 * Spreads benchmark sessions over a set of workers and lets scripted holds go from outside. An
 * engine is started first, then takes sessions through submit, gets rising release counts, and is
 * stopped; its results outlive the workers, so figures are read after the stop.
 */
#include "driver/engine.hpp"

#include <chrono>
#include <thread>

#include "common/clock.hpp"

namespace halyx::bench {

Status startEngine(Engine& engine, const EngineOptions& options) {
    for (int i = 0; i < options.threads; ++i) {
        auto worker = std::make_unique<Worker>();
        auto status = prepareWorker(*worker, options.keyPath, options.maxOpeningPerThread,
                                    &engine.releaseCount);
        if (!status) {
            return status;
        }
        engine.workers.push_back(std::move(worker));
    }
    // Runs only once every worker is prepared, so a failed preparation returns before any of them
    // is started.
    for (auto& worker : engine.workers) {
        startWorker(*worker);
    }
    return {};
}

SessionResult& submit(Engine& engine, SessionPlan plan, int worker) {
    SessionResult& result = engine.results.emplace_back();
    plan.result = &result;
    // With 4 workers, a requested 5 lands on index 1; a negative value takes the next turn from
    // the counter.
    size_t index = worker >= 0 ? static_cast<size_t>(worker) % engine.workers.size()
                               : engine.nextWorker++ % engine.workers.size();
    submitTo(*engine.workers[index], std::move(plan));
    return result;
}

void releaseHolds(Engine& engine, uint64_t count) {
    // Stored before the wake-ups so that a woken worker can already see the new count.
    engine.releaseCount.store(count, std::memory_order_release);
    for (auto& worker : engine.workers) {
        wakeWorker(*worker);
    }
}

void stopEngine(Engine& engine) {
    for (auto& worker : engine.workers) {
        stopWorker(*worker);
    }
    engine.workers.clear();
}

bool waitFor(const std::function<bool()>& done, double seconds) {
    int64_t deadline = nowNanos() + static_cast<int64_t>(seconds * 1e9);
    while (!done()) {
        if (nowNanos() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace halyx::bench
