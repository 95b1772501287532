// The bounds on connections that have not logged in yet.
//
// The SSH library has no handshake timeout, so a connection that opens TCP and
// never finishes its handshake would hold a descriptor for ever, and enough of
// them would leave no descriptor for real users. Two bounds apply to every
// connection from its accept until it opens its first session channel:
//   - the login grace time: a connection without a session channel this long
//     after its accept ends as a failed handshake (OpenSSH's LoginGraceTime
//     default);
//   - at most maxPendingHandshakes such connections at once: a newcomer at
//     the bound closes the oldest of them, never itself, so a flood cannot
//     lock real users out (a real handshake takes milliseconds and is never
//     the oldest).
// Connections with a session channel are never touched by either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace halyx {

inline constexpr std::chrono::seconds loginGraceTime{120};
inline constexpr size_t maxPendingHandshakes = 1024;

// The error texts of the HANDSHAKE FAILED line for each bound.
std::string loginGraceExpiredText();
std::string pendingHandshakeBoundText();

// The connections between accept and their first session channel, oldest first.
class PendingHandshakes {
public:
    using Ticket = uint64_t;
    // Runs on the thread of the newcomer that pushed the connection out; it
    // hands the close to the connection's owner and must not block.
    using Closer = std::function<void()>;

    explicit PendingHandshakes(size_t bound) : bound_(bound) {}

    // Enters a newcomer. At the bound the oldest entry leaves first and its
    // closer runs (outside the lock).
    Ticket enter(Closer closeAsOldest);
    // The connection opened its first session channel or ended; a ticket that
    // has left already is ignored.
    void leave(Ticket ticket);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    size_t bound_;
    Ticket next_ = 1;
    std::map<Ticket, Closer> waiting_;
};

// The process's tracker, bounded at maxPendingHandshakes.
PendingHandshakes& pendingHandshakes();

}  // namespace halyx
