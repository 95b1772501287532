// A connection's cancellation token: cancelled once; observers run once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace halyx {

class CancelToken {
public:
    using CallbackId = uint64_t;

    // The first call runs every registered callback (outside the lock); later
    // calls do nothing.
    void cancel();
    bool cancelled() const;

    // Runs callback once when the token is cancelled; at once (on this thread)
    // when it already is. Returns 0 in that case.
    CallbackId onCancel(std::function<void()> callback);
    // Forgets a callback that has not run yet.
    void removeCallback(CallbackId id);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    CallbackId nextId_ = 1;
    std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
};

}  // namespace halyx
