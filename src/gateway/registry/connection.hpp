// The record of one SSH connection, shared by the registry, the connection's
// loop, its sessions and the monitors that watch it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process/clock.hpp"
#include "runtime/cancel_token.hpp"

namespace halyx {

class EventLoop;
class SshLink;

struct Connection {
    // Atomics.
    std::atomic<uint64_t> totalMonitors{0};
    std::atomic<uint64_t> sshOutTotal{0};
    std::atomic<uint64_t> sshInTotal{0};
    std::atomic<int64_t> lastActivityNs{0};  // steady clock, whole value
    // How many records list this one as watched (changed under
    // connectionsMutex), so the copy skips the lock while nobody watches.
    std::atomic<uint32_t> monitorCount{0};
    // A monitor that fell behind and was cut off gets no more copies.
    std::atomic<bool> monitorCutOff{false};

    // Written before registration, read-only after.
    std::string ID;
    std::string userName;
    std::string hostName;  // host:port, IPv6 host in brackets; empty when unknown
    std::string shareableUsername;
    TimePoint startTime;
    std::chrono::system_clock::time_point startWallTime;
    std::shared_ptr<CancelToken> cancelCtx;
    EventLoop* loop = nullptr;       // the owning loop
    std::weak_ptr<SshLink> sshConn;  // the loop-side SSH connection
    bool invalidShare = false;

    // Guarded by connectionsMutex.
    bool monitoring = false;
    std::shared_ptr<Connection> monitoredConnection;
    bool wasMonitored = false;
    std::vector<std::weak_ptr<Connection>> monitors;  // records attached to watch this one
    std::string targetHost;
    int targetPort = 0;
    bool hasChannel = false;  // a session channel has been accepted

    // Owning loop only.
    bool emacsKeymapEnabled = false;
    std::string termType;
    uint32_t initialWindowWidth = 0;
    uint32_t initialWindowHeight = 0;
    // The window size the client reported last (pty request or window change).
    uint32_t windowWidth = 0;
    uint32_t windowHeight = 0;
    bool nawsActive = false;

    void cancelFunc() { cancelCtx->cancel(); }
    TimePoint lastActivityTime() const {
        return TimePoint(std::chrono::nanoseconds(lastActivityNs.load(std::memory_order_relaxed)));
    }
    void setLastActivityTime(TimePoint when) {
        lastActivityNs.store(when.time_since_epoch().count(), std::memory_order_relaxed);
    }
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace halyx
