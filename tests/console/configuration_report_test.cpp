// The configuration report and the task list, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "console/configuration_report.hpp"
#include "console/task_list.hpp"
#include "support/text_lines.hpp"

namespace halyx {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using test::joinCrLfLines;
using test::splitCrLfLines;

// 2025-03-01 08:00:00 UTC.
constexpr std::time_t marchFirstEight = 1740816000;

class ConfigurationReport : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        savedTZ_ = tz ? tz : "";
        hadTZ_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTZ_) {
            setenv("TZ", savedTZ_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    static ConfigurationFacts defaults() {
        ConfigurationFacts f;
        f.processID = 4242;
        f.sshListeners = {":2222"};
        f.certificateDirectory = "/srv/halyx";
        f.defaultTarget = "127.0.0.1:6180";
        f.idleMaxSeconds = 600;
        f.logDirectory = "/srv/halyx/log";
        f.compressionAlgorithm = "gzip";
        f.compressionLevel = "normal";
        f.logFilePermissions = 0600;
        f.logDirectoryPermissions = 0750;
        f.startedAt = marchFirstEight;
        f.uptime = hours(50) + minutes(3) + milliseconds(999);
        f.memoryInUse = 1536 * 1024;
        f.memoryReserved = 12 * 1024 * 1024;
        f.liveThreads = 14;
        return f;
    }

private:
    std::string savedTZ_;
    bool hadTZ_ = false;
};

TEST_F(ConfigurationReport, ShortSettingsFrameOfTheTitleLine) {
    std::string border = "+" + std::string(54, '=') + "+";
    std::string want = joinCrLfLines({
        "",
        border,
        "| HALYX Proxy Configuration and Status - PID: 4242     |",
        border,
        "| SSH Connection Delay: disabled                       |",
        "| SSH Listeners:                                       |",
        "| * :2222                                              |",
        "| SSH Certificate Directory: /srv/halyx                |",
        border,
        "| Default TELNET Target: 127.0.0.1:6180                |",
        "| Debug TELNET Negotiation: false                      |",
        border,
        "| Time Max: disabled                                   |",
        "| Idle Max: 600 seconds                                |",
        border,
        "| Log Base Directory: /srv/halyx/log                   |",
        "| No Session Logging: false                            |",
        "| Console Logging: disabled                            |",
        "| No Log Compression: false                            |",
        "| Compression Algorithm: gzip                          |",
        "| Compression Level: normal                            |",
        "| Log Permissions: Files: 0600, Dirs: 0750             |",
        border,
        "| Graceful Shutdown: false                             |",
        "| Deny New Connections: false                          |",
        border,
        "| Blacklist: 0 entries active                          |",
        "| Whitelist: 0 entries active                          |",
        border,
        "| Multicast DNS announcements: disabled                |",
        "| Process Diagnostics Agent: disabled                  |",
        "| Debug HTTP Server: disabled                          |",
        "| Proxy Uptime: 50h3m0s (since 2025-Mar-01 08:00:00)   |",
        "| Memory: 1.50 MiB used (of 12.00 MiB reserved)        |",
        "| Runtime: 14 live threads (use 'cg' for details)      |",
        border,
        "",
    });
    EXPECT_EQ(configurationReportText(defaults()), want);
}

TEST_F(ConfigurationReport, LongValueWidensEveryLine) {
    ConfigurationFacts f = defaults();
    f.defaultTarget = "a-very-long-telnet-host-name.example.internal:6180";
    f.sshDelaySeconds = 2.5;
    f.sshListeners = {":2222", "127.0.0.1:2223"};
    f.altTargets = {{"zed", "10.0.0.9:23"}, {"Amy", "10.0.0.8:23"}, {"bob", "/run/b.sock"}};
    f.debugNegotiation = true;
    f.consoleLogging = ConsoleLoggingMode::quiet;
    f.gracefulShutdown = true;
    f.debugServerAddress = "127.0.0.1:6060";
    f.mdnsEnabled = true;
    std::vector<std::string> lines = splitCrLfLines(configurationReportText(f));
    std::string widest =
        "Default TELNET Target: a-very-long-telnet-host-name.example.internal:6180";
    std::string border = "+" + std::string(widest.size() + 2, '=') + "+";
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines.back(), "");
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), border.size()) << lines[i];
        if (lines[i][0] == '+') {
            EXPECT_EQ(lines[i], border);
        } else {
            EXPECT_EQ(lines[i].substr(lines[i].size() - 2), " |") << lines[i];
        }
    }
    std::string text = joinCrLfLines(lines);
    auto has = [&](const std::string& line) {
        return text.find("| " + line + " ") != std::string::npos;
    };
    EXPECT_TRUE(has(widest));
    EXPECT_TRUE(has("SSH Connection Delay: 2.5 seconds"));
    EXPECT_TRUE(has("* 127.0.0.1:2223"));
    EXPECT_TRUE(has("Debug TELNET Negotiation: true"));
    EXPECT_TRUE(has("Console Logging: quiet"));
    EXPECT_TRUE(has("Graceful Shutdown: true"));
    EXPECT_TRUE(has("Multicast DNS announcements: enabled"));
    EXPECT_TRUE(has("Debug HTTP Server: 127.0.0.1:6060"));
    // Routes in byte order of the user name: capitals first.
    size_t amy = text.find("* 10.0.0.8:23 [Amy]");
    size_t bob = text.find("* /run/b.sock [bob]");
    size_t zed = text.find("* 10.0.0.9:23 [zed]");
    ASSERT_NE(text.find("| Alt Targets:"), std::string::npos);
    EXPECT_LT(amy, bob);
    EXPECT_LT(bob, zed);
    EXPECT_LT(text.find("Debug TELNET Negotiation"), text.find("Alt Targets:"));
}

TEST_F(ConfigurationReport, ListLines) {
    struct Case {
        const char* what;
        AccessListFacts lists;
        const char* blacklist;
        const char* whitelist;
    };
    const Case cases[] = {
        {"no lists", {}, "Blacklist: 0 entries active", "Whitelist: 0 entries active"},
        {"blacklist",
         {true, false, 12, 0, false},
         "Blacklist: 12 entries active",
         "Whitelist: 0 entries active"},
        {"both",
         {true, true, 3, 4, false},
         "Blacklist: 3 entries active",
         "Whitelist: 4 entries active"},
        {"whitelist only, loaded",
         {false, true, 2, 5, true},
         "Blacklist: Deny all (due to whitelist only)",
         "Whitelist: 5 entries active"},
        {"whitelist only, failed load",
         {false, true, 0, 0, false},
         "Blacklist: 0 entries active",
         "Whitelist: 0 entries active"},
    };
    for (const Case& c : cases) {
        ConfigurationFacts f = defaults();
        f.lists = c.lists;
        std::vector<std::optional<std::string>> lines = configurationLines(f);
        auto at = std::find(lines.begin(), lines.end(), std::optional<std::string>(c.blacklist));
        ASSERT_NE(at, lines.end()) << c.what;
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), std::optional<std::string>(c.whitelist)) << c.what;
    }
}

TEST_F(ConfigurationReport, DatabaseLinesFollowTheUptime) {
    struct Case {
        uint64_t secondsBetweenWrites;
        const char* line;
    };
    const Case cases[] = {
        {0, "Database enabled: /var/lib/halyx.db, periodic updates disabled"},
        {1, "Database enabled: /var/lib/halyx.db, 1 second between writes"},
        {30, "Database enabled: /var/lib/halyx.db, 30 seconds between writes"},
    };
    for (const Case& c : cases) {
        ConfigurationFacts f = defaults();
        DatabaseFacts db;
        db.path = "/var/lib/halyx.db";
        db.secondsBetweenWrites = c.secondsBetweenWrites;
        db.createdAt = marchFirstEight - 86400 * 3;
        db.age = hours(24 * 3 + 50) + minutes(3) + seconds(4);
        f.database = db;
        std::vector<std::optional<std::string>> lines = configurationLines(f);
        auto uptime = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
            return line && line->rfind("Proxy Uptime: ", 0) == 0;
        });
        ASSERT_NE(uptime, lines.end());
        ASSERT_LT(uptime + 3, lines.end());
        EXPECT_EQ(*(uptime + 1), std::optional<std::string>(c.line));
        EXPECT_EQ(*(uptime + 2), std::optional<std::string>(
                                     "Database age: 5d2h3m4s (created 2025-Feb-26 08:00:00)"));
        EXPECT_EQ((uptime + 3)->value_or("").rfind("Memory: ", 0), 0u);
    }
    // Without a database neither line.
    std::string text = configurationReportText(defaults());
    EXPECT_EQ(text.find("Database"), std::string::npos);
}

TEST(ElapsedTexts, CutToWholeUnits) {
    EXPECT_EQ(hoursMinutesSeconds(hours(50) + minutes(3) + milliseconds(59999)), "50h3m59s");
    EXPECT_EQ(hoursMinutesSeconds(milliseconds(999)), "0h0m0s");
    EXPECT_EQ(hoursMinutesSeconds(std::chrono::nanoseconds(-5)), "0h0m0s");
    EXPECT_EQ(daysHoursMinutesSeconds(hours(23) + minutes(59) + milliseconds(59999)),
              "0d23h59m59s");
    EXPECT_EQ(daysHoursMinutesSeconds(hours(49)), "2d1h0m0s");
}

TEST(TaskList, FourRowsPerThreadBareLineFeedBorders) {
    std::vector<TaskInfo> tasks = {
        {"4242", "[running]", "console: listing threads", "src/console/console_loop.cpp:80"},
        {"4250", "[waiting]", "event loop: 3 connections", "src/runtime/event_loop.cpp:120"},
    };
    std::string border = "+============+=================================+\n";
    std::string want = "\r\n" + border +
                       "| Name       | Thread #4242                    |\r\n"
                       "| State      | [running]                       |\r\n"
                       "| Entrypoint | console: listing threads        |\r\n"
                       "| Caller     | src/console/console_loop.cpp:80 |\r\n" +
                       border +
                       "| Name       | Thread #4250                    |\r\n"
                       "| State      | [waiting]                       |\r\n"
                       "| Entrypoint | event loop: 3 connections       |\r\n"
                       "| Caller     | src/runtime/event_loop.cpp:120  |\r\n" +
                       border + "\r\n";
    EXPECT_EQ(taskListText(tasks), want);
    EXPECT_EQ(taskListText({}), "");
}

TEST(TaskList, RowsOfARegisteredThread) {
    ThreadSnapshot loop;
    loop.threadID = 4250;
    loop.name = "event loop 1";
    loop.state = ThreadState::waiting;
    loop.doing = "waiting for events";
    loop.file = "src/runtime/event_loop.cpp";
    loop.line = 120;
    loop.connections = 3;
    TaskInfo task = taskInfoFor(loop);
    EXPECT_EQ(task.ID, "4250");
    EXPECT_EQ(task.State, "[waiting]");
    EXPECT_EQ(task.Entrypoint, "event loop 1: waiting for events, 3 connections");
    EXPECT_EQ(task.Caller, "src/runtime/event_loop.cpp:120");
    loop.connections = 1;
    EXPECT_EQ(taskInfoFor(loop).Entrypoint, "event loop 1: waiting for events, 1 connection");
    ThreadSnapshot console;
    console.threadID = 7;
    console.name = "admin console";
    console.doing = "listing threads";
    console.file = "src/console/console_loop.cpp";
    console.line = 9;
    EXPECT_EQ(taskInfoFor(console).Entrypoint, "admin console: listing threads");
    EXPECT_EQ(taskInfoFor(console).State, "[running]");
}

}  // namespace
}  // namespace halyx
