// The console's statistics report, built from counter values read beforehand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halyx {

// One value per event counter, in the order of the report.
struct CounterValues {
    uint64_t telnetConnections = 0;
    uint64_t altHostRoutes = 0;
    uint64_t telnetFailures = 0;
    uint64_t peakUsers = 0;
    uint64_t trafficOut = 0;  // bytes users sent towards the hosts
    uint64_t trafficIn = 0;   // bytes read from the hosts
    uint64_t sshConnections = 0;
    uint64_t sshSessions = 0;  // monitoring sessions included
    uint64_t monitorSessions = 0;
    uint64_t sshRequestTimeout = 0;
    uint64_t sshIllegalSubsystem = 0;
    uint64_t sshExecRejected = 0;
    uint64_t acceptErrors = 0;
    uint64_t sshHandshakeFailed = 0;
    uint64_t adminKills = 0;
    uint64_t idleKills = 0;
    uint64_t timeKills = 0;
    uint64_t delayAbandoned = 0;
    uint64_t rejected = 0;
    uint64_t exempted = 0;
};

// Connections that ended some other way than the counted ones: connections
// less sessions, request timeouts, refused subsystem and exec requests, accept
// errors and failed handshakes, never below 0. Monitoring sessions are counted
// among the sessions already, so they are not taken off a second time.
uint64_t otherErrorsAndDisconnects(const CounterValues& values);

// What the Lifetime column shows: for each counter its stored twin plus this
// run's value, except the peak, whose stored twin is already the highest seen.
CounterValues lifetimeTotals(const CounterValues& session, const CounterValues& lifetimeTwins);

// The report's rows, each a statistic's name and its value texts, in order.
struct StatsRow {
    std::string Name;
    std::string Value;
    std::string Lifetime;
};
std::vector<StatsRow> statsRows(const CounterValues& session,
                                const std::optional<CounterValues>& lifetimeTotals);

// The whole report: a blank line, the table, a blank line. With lifetime
// totals (a statistics database in use) a Lifetime column follows the values.
std::string statsReportText(const CounterValues& session,
                            const std::optional<CounterValues>& lifetimeTotals);

}  // namespace halyx
