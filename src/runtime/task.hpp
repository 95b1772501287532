// Coroutines for the session tasks. A session is written as a sequence of
// steps; each wait suspends it and a timer, a posted result or an event on the
// same loop resumes it. Nothing here blocks a thread.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/event_loop.hpp"

namespace halyx {

// A coroutine that starts at once and frees itself when it ends.
struct DetachedTask {
    struct promise_type {
        DetachedTask get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

// A result slot a coroutine waits on. The first complete() wins; later ones
// are ignored. The waiter is resumed through a post to its loop, never from
// inside the code that completes it (which may be a libssh callback).
template <class T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
public:
    explicit Completion(EventLoop& loop) : loop_(loop) {}

    static std::shared_ptr<Completion> make(EventLoop& loop) {
        return std::make_shared<Completion>(loop);
    }

    void complete(T value) {
        if (value_.has_value()) {
            return;
        }
        value_.emplace(std::move(value));
        if (waiter_) {
            auto self = this->shared_from_this();
            loop_.post([self] {
                auto handle = std::exchange(self->waiter_, nullptr);
                if (handle) {
                    handle.resume();
                }
            });
        }
    }
    bool done() const { return value_.has_value(); }

    struct Awaiter {
        std::shared_ptr<Completion> completion;
        bool await_ready() const noexcept { return completion->value_.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) { completion->waiter_ = handle; }
        T await_resume() { return std::move(*completion->value_); }
    };
    Awaiter wait() { return Awaiter{this->shared_from_this()}; }

private:
    EventLoop& loop_;
    std::optional<T> value_;
    std::coroutine_handle<> waiter_;
};

// co_await sleepFor(loop, 100ms): resumes on the loop after the delay.
struct SleepAwaiter {
    EventLoop& loop;
    std::chrono::nanoseconds delay;
    bool await_ready() const noexcept { return delay <= std::chrono::nanoseconds::zero(); }
    void await_suspend(std::coroutine_handle<> handle) {
        loop.addTimerAfter(delay, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};
inline SleepAwaiter sleepFor(EventLoop& loop, std::chrono::nanoseconds delay) {
    return SleepAwaiter{loop, delay};
}

// co_await resumeLater(loop): lets the loop run once before going on.
struct YieldAwaiter {
    EventLoop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        loop.post([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};
inline YieldAwaiter resumeLater(EventLoop& loop) {
    return YieldAwaiter{loop};
}

}  // namespace halyx
