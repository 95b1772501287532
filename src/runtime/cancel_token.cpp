#include "runtime/cancel_token.hpp"

namespace halyx {

void CancelToken::cancel() {
    std::vector<std::pair<CallbackId, std::function<void()>>> toRun;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        toRun.swap(callbacks_);
    }
    for (auto& [id, callback] : toRun) {
        callback();
    }
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

CancelToken::CallbackId CancelToken::onCancel(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            CallbackId id = nextId_++;
            callbacks_.emplace_back(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void CancelToken::removeCallback(CallbackId id) {
    std::lock_guard lock(mutex_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == id) {
            callbacks_.erase(it);
            return;
        }
    }
}

}  // namespace halyx
