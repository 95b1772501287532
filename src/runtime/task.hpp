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

namespace detail {

// Where a step's result waits for its caller.
template <class T>
struct StepResult {
    std::optional<T> value;
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() { return std::move(*value); }
};
template <>
struct StepResult<void> {
    void return_void() noexcept {}
    void take() noexcept {}
};

}  // namespace detail

// One step of a longer coroutine, itself a coroutine: the caller co_awaits
// it, the step runs at once (on the caller's loop) up to its first wait, and
// when it ends the caller goes on right there, with no post and no extra loop
// turn. A step never outlives the co_await that runs it.
template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::StepResult<T> {
        std::coroutine_handle<> caller;

        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct ReturnToCaller {
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(
                std::coroutine_handle<promise_type> step) const noexcept {
                std::coroutine_handle<> next = step.promise().caller;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() const noexcept {}
        };
        ReturnToCaller final_suspend() noexcept { return {}; }
        void unhandled_exception() noexcept { std::terminate(); }
    };

    Task(Task&& other) noexcept : step_(std::exchange(other.step_, nullptr)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (step_) {
            step_.destroy();
        }
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        step_.promise().caller = caller;
        return step_;
    }
    T await_resume() { return step_.promise().take(); }

private:
    explicit Task(std::coroutine_handle<promise_type> step) : step_(step) {}
    std::coroutine_handle<promise_type> step_;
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
