// Dialling a TELNET target: a UNIX-domain socket path, or host:port over TCP.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

struct DialState;

// A dial in progress; cancel() stops it and drops its result. The dial runs to
// its end whether or not the handle is kept.
class DialHandle {
public:
    explicit DialHandle(std::shared_ptr<DialState> state) : state_(std::move(state)) {}
    void cancel();

private:
    std::shared_ptr<DialState> state_;
};

using DialCallback = std::function<void(Result<UniqueFd> connection)>;

// Connects without blocking the loop; names are resolved on the dial pool, a
// numeric host inline. The target text is dialled as written. done runs on the
// loop thread, once, unless the dial is cancelled first. Errors:
// "failed to dial UNIX domain socket: %w", "failed to dial TCP socket: %w".
// The TCP dial has no time limit of its own.
DialHandle dialDest(EventLoop& loop, const std::string& target, DialCallback done);

}  // namespace halyx
