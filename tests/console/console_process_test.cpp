// The admin console as the operator meets it: command lines piped into the
// gateway's standard input, reports read from its standard output, with live
// sessions from libssh's client against a scripted TELNET host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "console/help_report.hpp"
#include "support/process_runner.hpp"
#include "support/proxy_process_fixture.hpp"
#include "support/running_proxy.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"
#include "support/text_lines.hpp"
#include "support/text_match.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";

// The client's own address as the gateway sees it.
std::string clientAddress(SshTestClient& client) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(ssh_get_fd(client.session()), reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::string escapeForPattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The version line and the component table, as --version prints them.
struct VersionTexts {
    std::string line;
    std::string table;
};
VersionTexts versionTexts() {
    ProcessOptions options;
    options.args = {"--version"};
    ProcessResult result = runProcess(proxyBinary(), options);
    EXPECT_EQ(result.exitStatus, 0);
    size_t lineEnd = result.out.find("\r\n\r\n");
    if (lineEnd == std::string::npos || result.out.size() < lineEnd + 6) {
        ADD_FAILURE() << result.out;
        return {};
    }
    return {result.out.substr(0, lineEnd),
            result.out.substr(lineEnd + 4, result.out.size() - lineEnd - 6)};
}

// The value cell of a statistics row (the last cell of the two-column table).
std::string statsRow(const std::string& stats, const std::string& name) {
    for (const std::string& line : splitCrLfLines(stats)) {
        if (line.rfind("\r| " + name + " ", 0) == 0) {
            size_t bar = line.rfind(" |");
            size_t start = line.rfind("| ", bar - 1) + 2;
            size_t first = line.find_first_not_of(' ', start);
            return line.substr(first, bar - first);
        }
    }
    return "missing";
}

bool waitForFileText(const std::string& path, const std::string& wanted) {
    for (int tries = 0; tries < 250; ++tries) {
        if (readFile(path).find(wanted) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Waits until the file holds the text that many times.
bool waitUntilCount(const std::string& path, const std::string& wanted, size_t count) {
    for (int tries = 0; tries < 250; ++tries) {
        if (RunningProxy::occurrences(readFile(path), wanted) >= count) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class ConsoleProcess : public ProxyProcessFixture {
protected:
    ScriptedTelnetHost& startHost(Script script = {sendStep("Welcome\r\n")}) {
        return ProxyProcessFixture::startHost({std::move(script)});
    }

    // In front of the host when one was started, else of a closed port.
    void startProxy(std::vector<std::string> extra = {},
                    const std::string& started = "SSH listener on ") {
        ProxyProcessFixture::startProxy(host_ ? host_->address() : "127.0.0.1:9", std::move(extra),
                                        started);
    }

    // Sends the command lines, then an unknown command as an end mark, and
    // returns what standard output shows before the mark's reply.
    std::string run(const std::string& lines) {
        size_t from = proxy_->out.size();
        std::string mark = "end-of-test-commands-" + std::to_string(++marks_);
        proxy_->writeStdin(lines + mark + "\n");
        std::string reply = " Unknown command: " + mark + "\r\n";
        EXPECT_TRUE(proxy_->waitFor(reply)) << proxy_->out;
        std::string shown = proxy_->out.substr(from);
        size_t at = shown.find(reply);
        if (at == std::string::npos) {
            return shown;
        }
        size_t lineStart = shown.rfind("\n", at);
        return shown.substr(0, lineStart == std::string::npos ? 0 : lineStart + 1);
    }

    // Logs in with a pty and a shell and waits for the host's greeting.
    void startShell(SshTestClient& client, const std::string& user, bool greeted = true) {
        SshClientOptions options;
        options.user = user;
        ASSERT_EQ(client.connect(port_, options), "");
        ASSERT_EQ(client.openSession(true, "xterm", 80, 24), "");
        ASSERT_EQ(client.requestShell(), "");
        if (greeted) {
            ASSERT_NE(client.readUntil("Welcome").find("Welcome"), std::string::npos);
        }
    }

    // The same, and the session ID from the gateway's records.
    std::string login(SshTestClient& client, const std::string& user, bool greeted = true) {
        startShell(client, user, greeted);
        return sessionIdOf(client);
    }

    std::string sessionIdOf(SshTestClient& client) {
        std::string pattern =
            "VALIDATE \\[([0-9a-f]{6})\\] .*@" + escapeForPattern(clientAddress(client)) + " ";
        std::vector<std::string> groups;
        if (!proxy_->waitForErrUntil(
                [&](const std::string& err) { return partialMatch(err, pattern, &groups); })) {
            ADD_FAILURE() << "no VALIDATE line for " << clientAddress(client) << "\n"
                          << proxy_->err;
            return "";
        }
        return groups[1];
    }

    // The shareable username from the session's log file.
    std::string shareableUsernameOf(const std::string& id) {
        for (int tries = 0; tries < 100; ++tries) {
            for (const auto& entry :
                 std::filesystem::recursive_directory_iterator(dir_.file("log"))) {
                if (entry.path().filename().string().find("_" + id + "_") == std::string::npos) {
                    continue;
                }
                std::vector<std::string> groups;
                if (partialMatch(readFile(entry.path()), "Connection sharing username: '(_[^']+)'",
                                 &groups)) {
                    return groups[1];
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no session log names the shareable username of " << id;
        return "";
    }

    int marks_ = 0;
};

TEST_F(ConsoleProcess, HelpLinesAndUnknownCommandsAreExact) {
    startProxy();
    // Several lines in one write, blank lines, extra words, a CR before the LF.
    std::string shown = run("?\n\n   \t \nh extra words\r\nH\nhelp\nhH\nxyzzY\ncgx\n");
    std::string help = helpReportText();
    std::string want = help + help + help;
    ASSERT_EQ(shown.substr(0, want.size()), want);
    std::string replies = shown.substr(want.size());
    EXPECT_TRUE(fullMatch(
        replies, stamp + " Unknown command: help\r\n" + stamp + " Unknown command: hH\r\n" + stamp +
                     " Unknown command: xyzzY\r\n" + stamp + " Unknown command: cgx\r\n"))
        << replies;
}

TEST_F(ConsoleProcess, AReplyThatCannotBeWrittenIsLogged) {
    startProxy();
    run("");  // the console reads and answers
    proxy_->closeStdout();
    ASSERT_TRUE(proxy_->writeStdin("nonsense\n"));
    EXPECT_TRUE(proxy_->waitForErr(" Error writing to stdout: write /dev/stdout: Broken pipe\n"))
        << proxy_->err;
    EXPECT_TRUE(proxy_->running());
}

TEST_F(ConsoleProcess, RAndCapitalRReloadTheListsAndSayWhenNoneIsEnabled) {
    std::string list = dir_.file("black.list");
    writeFile(list, "192.0.2.1\n");
    startProxy({"--blacklist", list});
    ASSERT_TRUE(proxy_->waitForErr(" Blacklist: 1 entry loaded [" + list + "]\n"));
    writeFile(list, "192.0.2.1\n192.0.2.2\n");
    EXPECT_EQ(run("r\n"), "");
    EXPECT_TRUE(proxy_->waitForErr(" Blacklist: 2 entries loaded [" + list + "]\n"));
    writeFile(list, "192.0.2.1\n192.0.2.2\n192.0.2.3\n");
    EXPECT_EQ(run("R again\n"), "");
    EXPECT_TRUE(proxy_->waitForErr(" Blacklist: 3 entries loaded [" + list + "]\n"));
    proxy_->kill();

    port_ = freeTcpPort();
    startProxy();
    EXPECT_TRUE(fullMatch(run("r\n"), stamp + " Reload requested but no lists enabled\\.\r\n"));
    EXPECT_EQ(proxy_->err.find("Blacklist"), std::string::npos) << proxy_->err;
}

TEST_F(ConsoleProcess, XyzzyIsANoticeInTheLog) {
    startProxy();
    std::string shown = run("xyzzy\nXYZZY\n");
    EXPECT_EQ(shown, "");
    EXPECT_TRUE(proxy_->waitForErr(" NOTHING HAPPENS.\r\n"));
    EXPECT_TRUE(partialMatch(
        proxy_->err, stamp + " Nothing happens\\.\r\n" + stamp + " NOTHING HAPPENS\\.\r\n"));
}

TEST_F(ConsoleProcess, StatisticsAfterAScriptedRun) {
    startHost({sendStep("Welcome\r\n")});
    startProxy();
    // A client that speaks no SSH: a failed handshake.
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const char junk[] = "NOT-SSH\r\n";
        ASSERT_GT(write(fd, junk, sizeof junk - 1), 0);
        ASSERT_TRUE(proxy_->waitForErr("HANDSHAKE FAILED"));
        close(fd);
    }
    // An exec request: refused, the connection ends.
    {
        SshTestClient exec;
        SshClientOptions options;
        options.user = "scp-user";
        ASSERT_EQ(exec.connect(port_, options), "");
        std::string execID = sessionIdOf(exec);
        ASSERT_EQ(exec.openSession(false), "");
        exec.requestExec("scp -t /tmp");
        ASSERT_TRUE(proxy_->waitForErr("(Illegal request: exec)")) << proxy_->err;
        exec.readUntilClosed(5s);
        ASSERT_TRUE(proxy_->waitForErr("TEARDOWN [" + execID + "]")) << proxy_->err;
    }
    SshTestClient alice, bob, watcher;
    std::string aliceID = login(alice, "alice");
    std::string bobID = login(bob, "bob");
    std::string share = shareableUsernameOf(aliceID);
    login(watcher, share, false);
    ASSERT_TRUE(proxy_->waitForErr("UMONITOR [")) << proxy_->err;

    // Five connections: three sessions (the monitor among them), one refused
    // exec, one failed handshake; the host greeted the two ordinary sessions.
    std::string border = "\r+==================================+=======+";
    std::string want = joinCrLfLines({
        "",
        border,
        "\r| Statistic                        | Value |",
        border,
        "\r| TELNET Total Connections         |     2 |",
        "\r| * TELNET Alt-Host Routings       |     0 |",
        "\r| * TELNET Connection Failures     |     0 |",
        border,
        "\r| Peak Concurrent Connections      |     3 |",
        "\r| Total Proxy Traffic Inbound      |   0 B |",
        "\r| Total Proxy Traffic Outbound     |  18 B |",
        border,
        "\r| SSH Total Connections            |     5 |",
        "\r| * SSH User Sessions              |     3 |",
        "\r| * SSH Monitoring Sessions        |     1 |",
        "\r| * SSH Session Request Timeout    |     0 |",
        "\r| * SSH Illegal Request (SFTP)     |     0 |",
        "\r| * SSH Illegal Request (SCP/EXEC) |     1 |",
        "\r| * SSH Accept Errors              |     0 |",
        "\r| * SSH Handshake Errors           |     1 |",
        "\r| * SSH Other Errors/Disconnects   |     0 |",
        border,
        "\r| Connections Killed by Admin      |     0 |",
        "\r| Connections Killed for Idle Time |     0 |",
        "\r| Connections Killed for Max Time  |     0 |",
        "\r| Connections Killed via Delay     |     0 |",
        border,
        "\r| Blacklist Rejected Connections   |     0 |",
        "\r| Whitelist Exempted Connections   |     0 |",
        border,
        "",
    });
    std::string stats = run("s\n");
    EXPECT_EQ(stats, want);

    std::string killed = run("k " + bobID + "\n");
    ASSERT_EQ(killed.find("Unknown command: k"), std::string::npos) << killed;
    ASSERT_TRUE(proxy_->waitForErr("TEARDOWN [" + bobID + "]")) << proxy_->err;
    stats = run("s\n");
    EXPECT_EQ(statsRow(stats, "Connections Killed by Admin"), "1") << stats;
    EXPECT_EQ(statsRow(stats, "* SSH Other Errors/Disconnects"), "0");
    EXPECT_EQ(statsRow(stats, "SSH Total Connections"), "5");
}

TEST_F(ConsoleProcess, ConnectionListsOfLiveSessions) {
    startHost({sendStep("Welcome\r\n")});
    startProxy();
    EXPECT_TRUE(fullMatch(run("l\n"), "\r" + stamp + " No active connections\\.\r\n"));

    SshTestClient first, second, watcher;
    std::string longName = "a.very.long.user.name@example";  // 29 bytes
    std::string firstID = login(first, longName);
    std::string secondID = login(second, "bob");
    std::string share = shareableUsernameOf(firstID);
    std::string watcherID = login(watcher, share, false);
    ASSERT_TRUE(proxy_->waitForErr("UMONITOR [" + watcherID + "]"));

    std::string target = " -> " + host_->address();
    std::string shortened = "..." + longName.substr(longName.size() - 18);
    std::vector<std::string> details = {
        shortened + "@" + clientAddress(first) + target,
        "bob@" + clientAddress(second) + target,
        share + "@" + clientAddress(watcher) + " -> " + firstID,
    };
    size_t width = 18;
    for (const std::string& detail : details) {
        width = std::max(width, detail.size());
    }
    std::string border =
        "\r+============+" + std::string(width + 2, '=') + "+===========+===========+";
    auto pad = [&](const std::string& text) {
        return text + std::string(width - text.size(), ' ');
    };
    const std::string time = R"( {0,8}\d+s)";
    std::string want = "\r\n" + escapeForPattern(border) + "\r\n" +
                       escapeForPattern("\r| Session ID | " + pad("Connection Details") +
                                        " | Link Time | Idle Time |") +
                       "\r\n" + escapeForPattern(border) + "\r\n" +
                       escapeForPattern("\r|     " + firstID + " | " + pad(details[0]) + " |") +
                       time + " \\|" + time + " \\|\r\n" +
                       escapeForPattern("\r|     " + secondID + " | " + pad(details[1]) + " |") +
                       time + " \\|" + time + " \\|\r\n" +
                       escapeForPattern("\r|     " + watcherID + " | " + pad(details[2]) + " |") +
                       time + " \\| --------- \\|\r\n" + escapeForPattern(border) + "\r\n" +
                       "\r\n\\* Some Connections Details have been truncated, use 'L' for wider "
                       "output\\.\r\n\r\n";
    std::string listed = run("l\n");
    EXPECT_TRUE(fullMatch(listed, want)) << listed;
    for (const std::string& line : splitCrLfLines(listed)) {
        if (!line.empty() && line[0] == '\r') {
            EXPECT_EQ(line.size(), border.size()) << line;
        }
    }
    std::string full = run("L\n");
    EXPECT_NE(full.find("| " + longName + "@" + clientAddress(first) + target + " |"),
              std::string::npos)
        << full;
    EXPECT_EQ(full.find("truncated"), std::string::npos);
}

TEST_F(ConsoleProcess, ConfigurationAndTaskList) {
    startHost();
    startProxy(
        {"--idle-max", "600", "--alt-host", "zed@10.0.0.9:23", "--alt-host", "amy@10.0.0.8:23"});
    SshTestClient user;
    login(user, "alice");

    std::string report = run("c\n");
    std::vector<std::string> lines = splitCrLfLines(report);
    ASSERT_GT(lines.size(), 30u) << report;
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines.back(), "");
    size_t frame = lines[1].size();
    EXPECT_GE(frame, 54u);
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), frame) << lines[i];
    }
    std::string text = report;
    auto has = [&](const std::string& line) {
        return text.find("| " + line + " ") != std::string::npos;
    };
    EXPECT_TRUE(fullMatch(lines[2], "\\| HALYX Proxy Configuration and Status - PID: " +
                                        escapeForPattern(std::to_string(proxy_->pid())) + " +\\|"));
    EXPECT_TRUE(has("* 127.0.0.1:" + std::to_string(port_)));
    EXPECT_TRUE(has("SSH Certificate Directory: " + dir_.path()));
    EXPECT_TRUE(has("Default TELNET Target: " + host_->address()));
    EXPECT_TRUE(has("* 10.0.0.8:23 [amy]"));
    EXPECT_LT(text.find("[amy]"), text.find("[zed]"));
    EXPECT_TRUE(has("Idle Max: 600 seconds"));
    EXPECT_TRUE(has("Time Max: disabled"));
    EXPECT_TRUE(has("Console Logging: disabled"));
    EXPECT_TRUE(partialMatch(text,
                             "\\| Proxy Uptime: 0h0m\\d+s \\(since \\d{4}-[A-Z][a-z]{2}-\\d{2} "
                             "\\d{2}:\\d{2}:\\d{2}\\) +\\|"));
    EXPECT_TRUE(
        partialMatch(text,
                     "\\| Memory: (\\d+ B|\\d+\\.\\d\\d [KMG]iB) used \\(of \\d+\\.\\d\\d [KMG]iB "
                     "reserved\\) +\\|"));
    EXPECT_TRUE(
        partialMatch(text, "\\| Runtime: \\d+ live threads \\(use 'cg' for details\\) +\\|"));
    EXPECT_EQ(text.find("Database"), std::string::npos);

    std::string tasks = run("cG\n");
    ASSERT_EQ(tasks.substr(0, 2), "\r\n");
    size_t firstBorderEnd = tasks.find('\n', 2);
    std::string border = tasks.substr(2, firstBorderEnd - 1);
    EXPECT_TRUE(fullMatch(border, "\\+=+\\+=+\\+\n")) << border;
    size_t blocks = 0;
    for (size_t at = 0; (at = tasks.find(border, at)) != std::string::npos; at += border.size()) {
        ++blocks;
    }
    EXPECT_GE(blocks, 4u);
    EXPECT_TRUE(partialMatch(tasks,
                             "\\| Name       \\| Thread #\\d+ +\\|\r\n\\| State      \\| "
                             "\\[running\\] +\\|\r\n\\| Entrypoint \\| admin console: "))
        << tasks;
    EXPECT_TRUE(partialMatch(tasks, "loop-\\d+: [^|]*, 1 connection +\\|")) << tasks;
    // The background tasks are listed too, each with what it waits for.
    for (const char* task : {"shutdown watchdog: waiting for a graceful shutdown",
                             "limits sweep: waiting for the next sweep",
                             "signals: waiting for SIGTERM, SIGINT or SIGHUP"}) {
        EXPECT_TRUE(partialMatch(tasks,
                                 "\\| State      \\| \\[waiting\\] +\\|\r\n"
                                 "\\| Entrypoint \\| " +
                                     escapeForPattern(task) + " +\\|"))
            << task << "\n"
            << tasks;
    }
}

TEST_F(ConsoleProcess, WithADatabaseTheLifetimeColumnAndTheDatabaseLines) {
    startHost();
    std::string db = dir_.file("stats.db");
    startProxy({"--db-file", db, "--db-time", "1"});
    {
        SshTestClient user;
        startShell(user, "alice");
    }
    proxy_->closeStdin();
    ASSERT_EQ(proxy_->waitExit(), 0) << proxy_->err;

    // A second run on the same database: one more session.
    port_ = freeTcpPort();
    startProxy({"--db-file", db, "--db-time", "1"});
    SshTestClient user;
    startShell(user, "bob");
    std::string stats = run("s\n");
    std::vector<std::string> lines = splitCrLfLines(stats);
    ASSERT_GT(lines.size(), 3u) << stats;
    EXPECT_EQ(lines[1], "\r+==================================+=======+==========+");
    EXPECT_EQ(lines[2], "\r| Statistic                        | Value | Lifetime |");
    EXPECT_NE(stats.find("\r| SSH Total Connections            |     1 |        2 |\r\n"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\r| Peak Concurrent Connections      |     1 |        1 |\r\n"),
              std::string::npos);
    EXPECT_NE(stats.find("\r| Total Proxy Traffic Outbound     |   9 B |     18 B |\r\n"),
              std::string::npos);

    std::string report = run("c\n");
    EXPECT_TRUE(partialMatch(report, "\\| Database enabled: " + escapeForPattern(db) +
                                         ", 1 second between writes +\\|\r\n\\| Database age: "
                                         "0d0h0m\\d+s \\(created \\d{4}-[A-Z][a-z]{2}-\\d{2} "
                                         "\\d{2}:\\d{2}:\\d{2}\\) +\\|\r\n\\| Memory: "))
        << report;
    std::string tasks = run("cg\n");
    EXPECT_NE(tasks.find("| Entrypoint | database updater: "), std::string::npos) << tasks;
}

TEST_F(ConsoleProcess, VersionShowsTheLineAndTheTable) {
    startProxy();
    VersionTexts version = versionTexts();
    std::string shown = run("v\n");
    EXPECT_TRUE(fullMatch(shown, "\r\n" + stamp + " " + escapeForPattern(version.line) +
                                     "\r\n\r\n" + escapeForPattern(version.table) + "\r\n"))
        << shown;
}

TEST_F(ConsoleProcess, QuietConsoleLogHoldsTheRecordsAndVersionStillShows) {
    startHost();
    // In quiet mode the records go to the file alone; standard output shows
    // console lines and notices.
    startProxy({"--console-log", "quiet"}, "Starting proxy [PID ");
    SshTestClient user;
    startShell(user, "alice");
    std::string line = versionTexts().line;
    std::string shown = run("v\n");
    std::string logPath;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("log"))) {
        if (entry.path().filename() == "console.log") {
            logPath = entry.path();
        }
    }
    ASSERT_FALSE(logPath.empty());
    std::string logged = readFile(logPath);
    std::string validate =
        "VALIDATE \\[[0-9a-f]{6}\\] alice@" + escapeForPattern(clientAddress(user)) + " ";
    EXPECT_TRUE(partialMatch(logged, validate)) << logged;
    EXPECT_NE(logged.find(" " + line + "\r\n"), std::string::npos);
    EXPECT_TRUE(partialMatch(shown, "\r\n" + stamp + " " + escapeForPattern(line) + "\r\n\r\n\\+"))
        << shown;
    EXPECT_EQ(proxy_->out.find("VALIDATE"), std::string::npos) << proxy_->out;
    EXPECT_EQ(proxy_->err.find("VALIDATE"), std::string::npos) << proxy_->err;
    EXPECT_TRUE(partialMatch(proxy_->out, stamp +
                                              " Console logging requested \\(suppressing console "
                                              "output\\)\r\n"));
    // After "v" records go to the file alone again.
    user.disconnect();
    EXPECT_TRUE(waitForFileText(logPath, "TEARDOWN ["));
    EXPECT_EQ(proxy_->out.find("TEARDOWN"), std::string::npos);
    EXPECT_EQ(proxy_->err.find("TEARDOWN"), std::string::npos);
}

TEST_F(ConsoleProcess, KillNoticesThatCannotBeWrittenAreLoggedAndTheKillsGoOn) {
    startHost();
    // In quiet mode the kills print their notices on standard output; here
    // nobody can read them any more.
    startProxy({"--console-log", "quiet"}, "Starting proxy [PID ");
    SshTestClient ann, ben;
    startShell(ann, "ann");
    startShell(ben, "ben");
    std::string logPath;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("log"))) {
        if (entry.path().filename() == "console.log") {
            logPath = entry.path();
        }
    }
    ASSERT_FALSE(logPath.empty());
    ASSERT_TRUE(waitForFileText(logPath, "] ben@"));
    std::vector<std::string> groups;
    ASSERT_TRUE(partialMatch(readFile(logPath), "VALIDATE \\[([0-9a-f]{6})\\] ann@", &groups));
    std::string annID = groups[1];

    proxy_->closeStdout();
    ASSERT_TRUE(proxy_->writeStdin("k " + annID + "\n"));
    EXPECT_TRUE(waitForFileText(logPath, "TERMKILL [" + annID + "]"));
    EXPECT_NE(ann.readUntilClosed(5s).find("CONNECTION TERMINATED"), std::string::npos);
    EXPECT_TRUE(
        waitForFileText(logPath, " Error writing to Stdout: write /dev/stdout: Broken pipe\n"));
    ASSERT_TRUE(proxy_->writeStdin("k *\n"));
    EXPECT_NE(ben.readUntilClosed(5s).find("CONNECTION TERMINATED"), std::string::npos);
    EXPECT_TRUE(waitUntilCount(logPath, " Error writing to Stdout: ", 2)) << readFile(logPath);
    EXPECT_EQ(countMatches(readFile(logPath), "TERMKILL \\["), 2u);
    EXPECT_TRUE(proxy_->running());
}

TEST_F(ConsoleProcess, EndOfInputStartsTheImmediateShutdown) {
    startProxy();
    run("s\n");
    proxy_->writeStdin("s");  // an unfinished last line is not run
    size_t before = proxy_->out.size();
    proxy_->closeStdin();
    EXPECT_EQ(proxy_->waitExit(), 0);
    EXPECT_EQ(proxy_->out.size(), before) << proxy_->out.substr(before);
    EXPECT_NE(proxy_->err.find("Console EOF, initiating immediate shutdown.\r\n"),
              std::string::npos)
        << proxy_->err;
}

TEST_F(ConsoleProcess, EndOfInputDuringAGracefulShutdownLeavesItToFinish) {
    startHost();
    startProxy();
    SshTestClient user;
    login(user, "alice");
    std::string shown = run("q\n");
    ASSERT_EQ(shown.find("Unknown command: q"), std::string::npos) << shown;
    proxy_->closeStdin();
    EXPECT_TRUE(proxy_->waitForErr("Graceful shutdown initiated."));
    EXPECT_FALSE(proxy_->waitForErr("Console EOF", 500ms));
    EXPECT_TRUE(proxy_->running());
    user.disconnect();
    EXPECT_EQ(proxy_->waitExit(), 0);
    EXPECT_NE(proxy_->err.find("All connections closed. Exiting."), std::string::npos);
}

TEST_F(ConsoleProcess, AReadErrorEndsTheConsoleButNotTheGateway) {
    // A directory as standard input: every read fails with EISDIR.
    proxy_ = std::make_unique<RunningProxy>(
        std::vector<std::string>{"--ssh-addr", "127.0.0.1:" + std::to_string(port_), "--cert-dir",
                                 dir_.path(), "--log-dir", dir_.file("log")},
        proxyBinary(), dir_.path());
    ASSERT_TRUE(proxy_->waitForErr(" Console read error: read /dev/stdin: Is a directory\n"))
        << proxy_->err;
    SshTestClient user;
    SshClientOptions options;
    EXPECT_EQ(user.connect(port_, options), "") << "the gateway goes on without its console";
    EXPECT_TRUE(proxy_->running());
    EXPECT_EQ(proxy_->err.find("immediate shutdown"), std::string::npos);
}

TEST_F(ConsoleProcess, ReportsLoginsAndKillsGoOnWhileNobodyReadsStandardOutput) {
    startHost();
    startProxy();
    // Far more report text than a pipe holds, with nobody reading: the
    // gateway's records (standard error) wait behind it, its sessions do not.
    std::string many;
    for (int i = 0; i < 200; ++i) {
        many += "s\nc\n";
    }
    ASSERT_TRUE(proxy_->writeStdin(many));
    SshTestClient user;
    startShell(user, "alice");
    // The session's ID from its log file's name.
    std::string id;
    for (int tries = 0; tries < 250 && id.empty(); ++tries) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("log"))) {
            std::vector<std::string> groups;
            if (fullMatch(entry.path().filename().string(), "\\d{6}_([0-9a-f]{6})_\\d+\\.log",
                          &groups)) {
                id = groups[1];
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(proxy_->writeStdin("k " + id + "\n"));
    std::string received = user.readUntilClosed(10s);
    // Now read it all: every report arrived whole, in order.
    std::string shown = run("");
    EXPECT_EQ(countMatches(shown, "\\| Statistic +\\| +Value \\|"), 200u);
    EXPECT_EQ(countMatches(shown, "HALYX Proxy Configuration and Status"), 200u);
    ASSERT_EQ(shown.find("Unknown command: k"), std::string::npos) << shown;
    EXPECT_NE(received.find("CONNECTION TERMINATED"), std::string::npos) << received;
}

}  // namespace
}  // namespace halyx::test
