#include "stats/counters.hpp"

#include <iterator>

namespace halyx {

Counter telnetConnectionsTotal{0};
Counter lifetimeTelnetConnectionsTotal{0};
Counter altHostRoutesTotal{0};
Counter lifetimeAltHostRoutesTotal{0};
Counter telnetFailuresTotal{0};
Counter lifetimeTelnetFailuresTotal{0};
Counter peakUsersTotal{0};
Counter lifetimePeakUsersTotal{0};
Counter trafficOutTotal{0};
Counter lifetimeTrafficOutTotal{0};
Counter trafficInTotal{0};
Counter lifetimeTrafficInTotal{0};
Counter sshConnectionsTotal{0};
Counter lifetimeSSHconnectionsTotal{0};
Counter sshSessionsTotal{0};
Counter lifetimeSSHsessionsTotal{0};
Counter monitorSessionsTotal{0};
Counter lifetimeMonitorSessionsTotal{0};
Counter sshRequestTimeoutTotal{0};
Counter lifetimeSSHrequestTimeoutTotal{0};
Counter sshIllegalSubsystemTotal{0};
Counter lifetimeSSHillegalSubsystemTotal{0};
Counter sshExecRejectedTotal{0};
Counter lifetimeSSHexecRejectedTotal{0};
Counter acceptErrorsTotal{0};
Counter lifetimeAcceptErrorsTotal{0};
Counter sshHandshakeFailedTotal{0};
Counter lifetimeSSHhandshakeFailedTotal{0};
Counter adminKillsTotal{0};
Counter lifetimeAdminKillsTotal{0};
Counter idleKillsTotal{0};
Counter lifetimeIdleKillsTotal{0};
Counter timeKillsTotal{0};
Counter lifetimeTimeKillsTotal{0};
Counter delayAbandonedTotal{0};
Counter lifetimeDelayAbandonedTotal{0};
Counter rejectedTotal{0};
Counter lifetimeRejectedTotal{0};
Counter exemptedTotal{0};
Counter lifetimeExemptedTotal{0};

namespace {

const CounterPair allCounterPairs[] = {
    {"telnetConnectionsTotal", &telnetConnectionsTotal, &lifetimeTelnetConnectionsTotal},
    {"altHostRoutesTotal", &altHostRoutesTotal, &lifetimeAltHostRoutesTotal},
    {"telnetFailuresTotal", &telnetFailuresTotal, &lifetimeTelnetFailuresTotal},
    {"peakUsersTotal", &peakUsersTotal, &lifetimePeakUsersTotal},
    {"trafficOutTotal", &trafficOutTotal, &lifetimeTrafficOutTotal},
    {"trafficInTotal", &trafficInTotal, &lifetimeTrafficInTotal},
    {"sshConnectionsTotal", &sshConnectionsTotal, &lifetimeSSHconnectionsTotal},
    {"sshSessionsTotal", &sshSessionsTotal, &lifetimeSSHsessionsTotal},
    {"monitorSessionsTotal", &monitorSessionsTotal, &lifetimeMonitorSessionsTotal},
    {"sshRequestTimeoutTotal", &sshRequestTimeoutTotal, &lifetimeSSHrequestTimeoutTotal},
    {"sshIllegalSubsystemTotal", &sshIllegalSubsystemTotal, &lifetimeSSHillegalSubsystemTotal},
    {"sshExecRejectedTotal", &sshExecRejectedTotal, &lifetimeSSHexecRejectedTotal},
    {"acceptErrorsTotal", &acceptErrorsTotal, &lifetimeAcceptErrorsTotal},
    {"sshHandshakeFailedTotal", &sshHandshakeFailedTotal, &lifetimeSSHhandshakeFailedTotal},
    {"adminKillsTotal", &adminKillsTotal, &lifetimeAdminKillsTotal},
    {"idleKillsTotal", &idleKillsTotal, &lifetimeIdleKillsTotal},
    {"timeKillsTotal", &timeKillsTotal, &lifetimeTimeKillsTotal},
    {"delayAbandonedTotal", &delayAbandonedTotal, &lifetimeDelayAbandonedTotal},
    {"rejectedTotal", &rejectedTotal, &lifetimeRejectedTotal},
    {"exemptedTotal", &exemptedTotal, &lifetimeExemptedTotal},
};

}  // namespace

const CounterPair* counterPairs(size_t* count) {
    *count = std::size(allCounterPairs);
    return allCounterPairs;
}

void raisePeakUsers(uint64_t registered) {
    if (registered > peakUsersTotal.load()) {
        peakUsersTotal.store(registered);
        if (registered > lifetimePeakUsersTotal.load()) {
            lifetimePeakUsersTotal.store(registered);
        }
    }
}

void resetCountersForTest() {
    for (const CounterPair& pair : allCounterPairs) {
        pair.session->store(0);
        pair.lifetime->store(0);
    }
}

}  // namespace halyx
