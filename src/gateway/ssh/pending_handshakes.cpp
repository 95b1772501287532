#include "gateway/ssh/pending_handshakes.hpp"

#include "common/text_format.hpp"

namespace halyx {

std::string loginGraceExpiredText() {
    return "login grace time of " + formatCompactDuration(loginGraceTime) +
           " ran out before a session channel was opened";
}

std::string pendingHandshakeBoundText() {
    return strFormat("closed as the oldest of %zu connections waiting to log in",
                     maxPendingHandshakes);
}

PendingHandshakes::Ticket PendingHandshakes::enter(Closer closeAsOldest) {
    Closer evicted;
    Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        if (bound_ > 0 && waiting_.size() >= bound_) {
            auto oldest = waiting_.begin();
            evicted = std::move(oldest->second);
            waiting_.erase(oldest);
        }
        ticket = next_++;
        waiting_.emplace(ticket, std::move(closeAsOldest));
    }
    if (evicted) {
        evicted();
    }
    return ticket;
}

void PendingHandshakes::leave(Ticket ticket) {
    std::lock_guard lock(mutex_);
    waiting_.erase(ticket);
}

size_t PendingHandshakes::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

PendingHandshakes& pendingHandshakes() {
    static auto* tracker = new PendingHandshakes(maxPendingHandshakes);
    return *tracker;
}

}  // namespace halyx
