// The twenty event counters and their lifetime twins: atomic, process-wide, 0 at start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace halyx {

using Counter = std::atomic<uint64_t>;

extern Counter telnetConnectionsTotal;
extern Counter lifetimeTelnetConnectionsTotal;
extern Counter altHostRoutesTotal;
extern Counter lifetimeAltHostRoutesTotal;
extern Counter telnetFailuresTotal;
extern Counter lifetimeTelnetFailuresTotal;
extern Counter peakUsersTotal;
extern Counter lifetimePeakUsersTotal;
extern Counter trafficOutTotal;
extern Counter lifetimeTrafficOutTotal;
extern Counter trafficInTotal;
extern Counter lifetimeTrafficInTotal;
extern Counter sshConnectionsTotal;
extern Counter lifetimeSSHconnectionsTotal;
extern Counter sshSessionsTotal;
extern Counter lifetimeSSHsessionsTotal;
extern Counter monitorSessionsTotal;
extern Counter lifetimeMonitorSessionsTotal;
extern Counter sshRequestTimeoutTotal;
extern Counter lifetimeSSHrequestTimeoutTotal;
extern Counter sshIllegalSubsystemTotal;
extern Counter lifetimeSSHillegalSubsystemTotal;
extern Counter sshExecRejectedTotal;
extern Counter lifetimeSSHexecRejectedTotal;
extern Counter acceptErrorsTotal;
extern Counter lifetimeAcceptErrorsTotal;
extern Counter sshHandshakeFailedTotal;
extern Counter lifetimeSSHhandshakeFailedTotal;
extern Counter adminKillsTotal;
extern Counter lifetimeAdminKillsTotal;
extern Counter idleKillsTotal;
extern Counter lifetimeIdleKillsTotal;
extern Counter timeKillsTotal;
extern Counter lifetimeTimeKillsTotal;
extern Counter delayAbandonedTotal;
extern Counter lifetimeDelayAbandonedTotal;
extern Counter rejectedTotal;
extern Counter lifetimeRejectedTotal;
extern Counter exemptedTotal;
extern Counter lifetimeExemptedTotal;

// One counter with its lifetime twin, in the order of the statistics table.
struct CounterPair {
    const char* name;
    Counter* session;
    Counter* lifetime;
};

// All twenty pairs, in table order.
const CounterPair* counterPairs(size_t* count);

// Adds one to a counter.
inline void countOne(Counter& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// After a registration: raises the peak (and the lifetime peak) to n when n is larger.
// Called under the registry lock, so two registrations never race on it.
void raisePeakUsers(uint64_t registered);

// Zeroes every counter (tests only).
void resetCountersForTest();

}  // namespace halyx
