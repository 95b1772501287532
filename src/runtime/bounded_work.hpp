// Blocking work on a worker pool with a time bound kept by a loop timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/event_loop.hpp"
#include "runtime/worker_pool.hpp"

namespace halyx {

// Runs work on the pool and calls done on the loop with its result, or with
// nullopt once bound has passed (a late result is dropped). With
// onlyIfIdle, work that finds every thread busy is not queued: done(nullopt)
// runs at once. done runs exactly once, on the loop thread.
template <class T>
void runBounded(EventLoop& loop, WorkerPool& pool, std::function<T()> work,
                std::chrono::nanoseconds bound, bool onlyIfIdle,
                std::function<void(std::optional<T>)> done) {
    struct Shared {
        bool finished = false;
        TimerId timer = 0;
        std::function<void(std::optional<T>)> done;
    };
    auto shared = std::make_shared<Shared>();
    shared->done = std::move(done);
    auto finish = [shared](std::optional<T> result) {
        if (shared->finished) {
            return;
        }
        shared->finished = true;
        auto callback = std::move(shared->done);
        shared->done = nullptr;
        callback(std::move(result));
    };
    EventLoop* owner = &loop;
    auto job = [shared, owner, finish, work = std::move(work)] {
        T result = work();
        owner->post([shared, owner, finish, result = std::move(result)]() mutable {
            if (!shared->finished) {
                owner->cancelTimer(shared->timer);
            }
            finish(std::move(result));
        });
    };
    if (onlyIfIdle) {
        if (!pool.trySubmitIdle(job)) {
            finish(std::nullopt);
            return;
        }
    } else {
        pool.submit(job);
    }
    shared->timer = loop.addTimerAfter(bound, [finish] { finish(std::nullopt); });
}

}  // namespace halyx
