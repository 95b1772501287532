// The console reports, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/utf8_decode.hpp"
#include "console/connection_report.hpp"
#include "console/help_report.hpp"
#include "console/stats_report.hpp"
#include "logging/utf8.hpp"
#include "support/text_lines.hpp"

namespace halyx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using test::joinCrLfLines;

// Every line of a report that returns to the margin: CR first, CR LF last.
void expectMarginLines(const std::string& report) {
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        std::string line = report.substr(start, end - start);
        if (!line.empty()) {
            EXPECT_EQ(line.front(), '\r') << line;
        }
        start = end + 2;
    }
}

TEST(HelpReport, NineCommandsInTheirTable) {
    std::string border = "\r+=====+===============================+";
    std::string want = joinCrLfLines({
        "",
        border,
        "\r| Key | Description                   |",
        border,
        "\r|  c  | Show Configuration and Status |",
        "\r|  v  | Show Version Information      |",
        "\r|  s  | Show Connection Statistics    |",
        "\r|  l  | List Active Connections       |",
        "\r|  k  | Kill A Connection             |",
        "\r|  d  | Deny New Connections          |",
        "\r|  r  | Reload Access Control Lists   |",
        "\r|  q  | Start Graceful Shutdown       |",
        "\r|  Q  | Immediate Shutdown            |",
        border,
        "",
    });
    EXPECT_EQ(helpReportText(), want);
}

CounterValues scriptedRun() {
    // Three connections: one failed its handshake, one was a user session and
    // one a monitor of it (both counted as sessions); one exec request refused
    // on a fourth connection.
    CounterValues v;
    v.telnetConnections = 1;
    v.peakUsers = 2;
    v.trafficOut = 12;
    v.trafficIn = 2048;
    v.sshConnections = 4;
    v.sshSessions = 2;
    v.monitorSessions = 1;
    v.sshExecRejected = 1;
    v.sshHandshakeFailed = 1;
    v.adminKills = 1;
    return v;
}

TEST(StatsReport, WithoutDatabaseTwoColumns) {
    std::string border = "\r+==================================+==========+";
    std::string want = joinCrLfLines({
        "",
        border,
        "\r| Statistic                        |    Value |",
        border,
        "\r| TELNET Total Connections         |        1 |",
        "\r| * TELNET Alt-Host Routings       |        0 |",
        "\r| * TELNET Connection Failures     |        0 |",
        border,
        "\r| Peak Concurrent Connections      |        2 |",
        "\r| Total Proxy Traffic Inbound      |     12 B |",
        "\r| Total Proxy Traffic Outbound     | 2.00 KiB |",
        border,
        "\r| SSH Total Connections            |        4 |",
        "\r| * SSH User Sessions              |        2 |",
        "\r| * SSH Monitoring Sessions        |        1 |",
        "\r| * SSH Session Request Timeout    |        0 |",
        "\r| * SSH Illegal Request (SFTP)     |        0 |",
        "\r| * SSH Illegal Request (SCP/EXEC) |        1 |",
        "\r| * SSH Accept Errors              |        0 |",
        "\r| * SSH Handshake Errors           |        1 |",
        "\r| * SSH Other Errors/Disconnects   |        0 |",
        border,
        "\r| Connections Killed by Admin      |        1 |",
        "\r| Connections Killed for Idle Time |        0 |",
        "\r| Connections Killed for Max Time  |        0 |",
        "\r| Connections Killed via Delay     |        0 |",
        border,
        "\r| Blacklist Rejected Connections   |        0 |",
        "\r| Whitelist Exempted Connections   |        0 |",
        border,
        "",
    });
    EXPECT_EQ(statsReportText(scriptedRun(), std::nullopt), want);
}

TEST(StatsReport, WithDatabaseLifetimeColumnAndStoredPeak) {
    CounterValues stored;
    stored.peakUsers = 7;  // more than this run's 2: the stored peak alone shows
    stored.sshConnections = 10;
    stored.sshSessions = 6;
    stored.monitorSessions = 3;
    stored.sshHandshakeFailed = 1;
    CounterValues totals = lifetimeTotals(scriptedRun(), stored);
    EXPECT_EQ(totals.peakUsers, 7u);
    EXPECT_EQ(totals.sshConnections, 14u);

    std::string report = statsReportText(scriptedRun(), totals);
    std::string border = "\r+==================================+==========+==========+";
    EXPECT_EQ(report.substr(0, 2 + border.size() + 2), "\r\n" + border + "\r\n");
    EXPECT_NE(report.find("\r| Statistic                        |    Value | Lifetime |\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("\r| Peak Concurrent Connections      |        2 |        7 |\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("\r| SSH Total Connections            |        4 |       14 |\r\n"),
              std::string::npos);
    // 14 - 8 sessions - 1 exec - 2 handshakes: the monitors are among the sessions.
    EXPECT_NE(report.find("\r| * SSH Other Errors/Disconnects   |        0 |        3 |\r\n"),
              std::string::npos);
    expectMarginLines(report);
}

TEST(StatsReport, OtherErrorsNeverCountMonitorsTwiceNorWrap) {
    struct Case {
        const char* what;
        CounterValues values;
        uint64_t want;
    };
    CounterValues threeConnections;  // the documented example: one failed handshake
    threeConnections.sshConnections = 3;
    threeConnections.sshSessions = 2;
    threeConnections.sshHandshakeFailed = 1;
    CounterValues withMonitor = threeConnections;
    withMonitor.monitorSessions = 1;  // one of the two sessions watched the other
    CounterValues dropped;
    dropped.sshConnections = 5;
    dropped.sshSessions = 2;
    dropped.sshRequestTimeout = 1;
    CounterValues acceptErrorsOnly;  // failed accepts are no connections
    acceptErrorsOnly.acceptErrors = 4;
    const Case cases[] = {
        {"example", threeConnections, 0},
        {"monitor", withMonitor, 0},
        {"two dropped", dropped, 2},
        {"accept errors", acceptErrorsOnly, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(otherErrorsAndDisconnects(c.values), c.want) << c.what;
    }
}

ConnectionListEntry entry(std::string id, std::string user, std::string host,
                          std::chrono::nanoseconds link, std::chrono::nanoseconds idle) {
    ConnectionListEntry e;
    e.ID = std::move(id);
    e.userName = std::move(user);
    e.hostName = std::move(host);
    e.sinceStart = link;
    e.sinceLastActivity = idle;
    return e;
}

class ConnectionReport : public ::testing::Test {
protected:
    void SetUp() override { haveUTF8console = false; }
    void TearDown() override { haveUTF8console = false; }

    // Four live sessions in registry order, which is not start order.
    std::vector<ConnectionListEntry> live() {
        ConnectionListEntry newest = entry("0a1b2c", "bob", "10.0.0.5:40000", milliseconds(1400),
                                           milliseconds(400));  // no target yet
        ConnectionListEntry oldest =
            entry("ffee01", "alice.wonderland@example.org", "127.0.0.1:51000",
                  seconds(3723) + milliseconds(600), seconds(45));
        oldest.targetHost = "127.0.0.1";
        oldest.targetPort = 6180;
        ConnectionListEntry monitor =
            entry("c0ffee", "_cdhkmnprswxyzCDFGJKM", "[::1]:2200", seconds(300), seconds(1));
        monitor.monitoring = true;
        monitor.monitoredID = "ffee01";
        ConnectionListEntry local =
            entry("abcdef", std::string(21, 'u'), "127.0.0.1:51001", seconds(301), seconds(2));
        local.targetHost = "/run/host.sock";  // a UNIX-domain socket: no port
        return {newest, oldest, monitor, local};
    }
};

TEST_F(ConnectionReport, OldestFirstWithTargetsMonitorsAndShortenedNames) {
    std::string border =
        "\r+============+=========================================================+===========+"
        "===========+";
    std::string want = joinCrLfLines({
        "",
        border,
        "\r| Session ID | Connection Details                                      | Link Time | "
        "Idle Time |",
        border,
        "\r|     ffee01 | ...erland@example.org@127.0.0.1:51000 -> 127.0.0.1:6180 |    1h2m4s | "
        "      45s |",
        "\r|     abcdef | uuuuuuuuuuuuuuuuuuuuu@127.0.0.1:51001 -> /run/host.sock |      5m1s | "
        "       2s |",
        "\r|     c0ffee | _cdhkmnprswxyzCDFGJKM@[::1]:2200 -> ffee01              |      5m0s | "
        "--------- |",
        "\r|     0a1b2c | bob@10.0.0.5:40000                                      |        1s | "
        "       0s |",
        border,
        "",
        "* Some Connections Details have been truncated, use 'L' for wider output.",
        "",
    });
    EXPECT_EQ(connectionListText(live(), true, "2025/03/01 10:00:00"), want);
}

TEST_F(ConnectionReport, FullNamesUnderCapitalL) {
    std::string report = connectionListText(live(), false, "2025/03/01 10:00:00");
    EXPECT_NE(report.find("| alice.wonderland@example.org@127.0.0.1:51000 -> 127.0.0.1:6180 |"),
              std::string::npos);
    EXPECT_EQ(report.find("truncated"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 5), "+\r\n\r\n");
    expectMarginLines(report.substr(2));
}

TEST_F(ConnectionReport, NoConnectionsIsOneLine) {
    EXPECT_EQ(connectionListText({}, true, "2025/03/01 10:00:00"),
              "\r2025/03/01 10:00:00 No active connections.\r\n");
}

TEST_F(ConnectionReport, NoteCarriesThePrefixOnUtf8Consoles) {
    haveUTF8console = true;
    std::string report = connectionListText(live(), true, "2025/03/01 10:00:00");
    EXPECT_NE(report.find("\r\n* \xF0\x9F\x9A\xA8 Some Connections Details have been truncated"),
              std::string::npos);
}

TEST(ListedUserName, ShortenedPastTwentyOneBytes) {
    struct Case {
        std::string name;
        bool truncate;
        std::string want;
        bool shortened;
    };
    const Case cases[] = {
        {std::string(21, 'a'), true, std::string(21, 'a'), false},
        {"b" + std::string(21, 'a'), true, "..." + std::string(18, 'a'), true},
        {"b" + std::string(21, 'a'), false, "b" + std::string(21, 'a'), false},
        // A character cut by the 18-byte tail is left out whole.
        {std::string(10, 'x') + "\xC3\xA9" + std::string(17, 'z'), true,
         "..." + std::string(17, 'z'), true},
        // Control bytes are shown escaped.
        {"ev\x1b[2Jil", true, "ev\\x1b[2Jil", false},
    };
    for (const Case& c : cases) {
        bool shortened = false;
        EXPECT_EQ(listedUserName(c.name, c.truncate, shortened), c.want) << c.name;
        EXPECT_EQ(shortened, c.shortened) << c.name;
    }
}

}  // namespace
}  // namespace halyx
