#include "console/stats_report.hpp"

#include <initializer_list>
#include <string>

#include "common/console_table.hpp"
#include "common/text_format.hpp"

namespace halyx {

namespace {

uint64_t minusSaturated(uint64_t value, std::initializer_list<uint64_t> terms) {
    for (uint64_t term : terms) {
        value = value > term ? value - term : 0;
    }
    return value;
}

std::string decimal(uint64_t value) {
    return std::to_string(value);
}

using ValueText = std::string (*)(const CounterValues&);

struct RowRule {
    const char* name;
    ValueText text;
};

// The rows in report order; borders follow rows 3, 6, 15 and 19.
const RowRule rowRules[] = {
    {"TELNET Total Connections",
     [](const CounterValues& v) { return decimal(v.telnetConnections); }},
    {"* TELNET Alt-Host Routings", [](const CounterValues& v) { return decimal(v.altHostRoutes); }},
    {"* TELNET Connection Failures",
     [](const CounterValues& v) { return decimal(v.telnetFailures); }},
    {"Peak Concurrent Connections", [](const CounterValues& v) { return decimal(v.peakUsers); }},
    {"Total Proxy Traffic Inbound",
     [](const CounterValues& v) { return formatBytes(v.trafficOut); }},
    {"Total Proxy Traffic Outbound",
     [](const CounterValues& v) { return formatBytes(v.trafficIn); }},
    {"SSH Total Connections", [](const CounterValues& v) { return decimal(v.sshConnections); }},
    {"* SSH User Sessions", [](const CounterValues& v) { return decimal(v.sshSessions); }},
    {"* SSH Monitoring Sessions",
     [](const CounterValues& v) { return decimal(v.monitorSessions); }},
    {"* SSH Session Request Timeout",
     [](const CounterValues& v) { return decimal(v.sshRequestTimeout); }},
    {"* SSH Illegal Request (SFTP)",
     [](const CounterValues& v) { return decimal(v.sshIllegalSubsystem); }},
    {"* SSH Illegal Request (SCP/EXEC)",
     [](const CounterValues& v) { return decimal(v.sshExecRejected); }},
    {"* SSH Accept Errors", [](const CounterValues& v) { return decimal(v.acceptErrors); }},
    {"* SSH Handshake Errors",
     [](const CounterValues& v) { return decimal(v.sshHandshakeFailed); }},
    {"* SSH Other Errors/Disconnects",
     [](const CounterValues& v) { return decimal(otherErrorsAndDisconnects(v)); }},
    {"Connections Killed by Admin", [](const CounterValues& v) { return decimal(v.adminKills); }},
    {"Connections Killed for Idle Time",
     [](const CounterValues& v) { return decimal(v.idleKills); }},
    {"Connections Killed for Max Time",
     [](const CounterValues& v) { return decimal(v.timeKills); }},
    {"Connections Killed via Delay",
     [](const CounterValues& v) { return decimal(v.delayAbandoned); }},
    {"Blacklist Rejected Connections", [](const CounterValues& v) { return decimal(v.rejected); }},
    {"Whitelist Exempted Connections", [](const CounterValues& v) { return decimal(v.exempted); }},
};

}  // namespace

uint64_t otherErrorsAndDisconnects(const CounterValues& v) {
    return minusSaturated(v.sshConnections,
                          {v.sshSessions, v.sshRequestTimeout, v.sshIllegalSubsystem,
                           v.sshExecRejected, v.acceptErrors, v.sshHandshakeFailed});
}

CounterValues lifetimeTotals(const CounterValues& s, const CounterValues& t) {
    CounterValues total;
    total.telnetConnections = t.telnetConnections + s.telnetConnections;
    total.altHostRoutes = t.altHostRoutes + s.altHostRoutes;
    total.telnetFailures = t.telnetFailures + s.telnetFailures;
    total.peakUsers = t.peakUsers;
    total.trafficOut = t.trafficOut + s.trafficOut;
    total.trafficIn = t.trafficIn + s.trafficIn;
    total.sshConnections = t.sshConnections + s.sshConnections;
    total.sshSessions = t.sshSessions + s.sshSessions;
    total.monitorSessions = t.monitorSessions + s.monitorSessions;
    total.sshRequestTimeout = t.sshRequestTimeout + s.sshRequestTimeout;
    total.sshIllegalSubsystem = t.sshIllegalSubsystem + s.sshIllegalSubsystem;
    total.sshExecRejected = t.sshExecRejected + s.sshExecRejected;
    total.acceptErrors = t.acceptErrors + s.acceptErrors;
    total.sshHandshakeFailed = t.sshHandshakeFailed + s.sshHandshakeFailed;
    total.adminKills = t.adminKills + s.adminKills;
    total.idleKills = t.idleKills + s.idleKills;
    total.timeKills = t.timeKills + s.timeKills;
    total.delayAbandoned = t.delayAbandoned + s.delayAbandoned;
    total.rejected = t.rejected + s.rejected;
    total.exempted = t.exempted + s.exempted;
    return total;
}

std::vector<StatsRow> statsRows(const CounterValues& session,
                                const std::optional<CounterValues>& lifetimeTotals) {
    std::vector<StatsRow> rows;
    for (const RowRule& rule : rowRules) {
        StatsRow row{rule.name, rule.text(session), ""};
        if (lifetimeTotals) {
            row.Lifetime = rule.text(*lifetimeTotals);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string statsReportText(const CounterValues& session,
                            const std::optional<CounterValues>& lifetimeTotals) {
    ConsoleTable table;
    table.leadingCR = true;
    table.groupEnds = {3, 6, 15, 19};
    bool withLifetime = lifetimeTotals.has_value();
    table.headers = {"Statistic", "Value"};
    table.headerAligns = {CellAlign::left, CellAlign::right};
    if (withLifetime) {
        table.headers.push_back("Lifetime");
        table.headerAligns.push_back(CellAlign::right);
    }
    table.bodyAligns = table.headerAligns;
    for (StatsRow& row : statsRows(session, lifetimeTotals)) {
        std::vector<std::string> cells{std::move(row.Name), std::move(row.Value)};
        if (withLifetime) {
            cells.push_back(std::move(row.Lifetime));
        }
        table.rows.push_back(std::move(cells));
    }
    return "\r\n" + renderConsoleTable(table) + "\r\n";
}

}  // namespace halyx
