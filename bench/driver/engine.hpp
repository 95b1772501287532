// The driver's threads and the sessions handed to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/worker.hpp"

namespace halyx::bench {

struct EngineOptions {
    int threads = 4;
    int maxOpeningPerThread = 64;
    std::string keyPath;  // public-key login for every session when set
};

struct Engine {
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<uint64_t> releaseCount{0};
    std::deque<SessionResult> results;  // stable addresses; one per submitted session
    size_t nextWorker = 0;
};

Status startEngine(Engine& engine, const EngineOptions& options);
// Hands a session to the next thread in turn (or to `worker` when given); returns its result.
SessionResult& submit(Engine& engine, SessionPlan plan, int worker = -1);
// Lets go every hold and stall waiting for a release count up to `count`.
void releaseHolds(Engine& engine, uint64_t count);
void stopEngine(Engine& engine);

// Polls every 5 ms until `done` holds or `seconds` have passed; true when it holds.
bool waitFor(const std::function<bool()>& done, double seconds);

}  // namespace halyx::bench
