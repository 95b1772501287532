#include "session_controls/escape_menu.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "session_fixture.hpp"
#include "stats/counters.hpp"

namespace halyx::session_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using EscapeMenu = SessionFixture;

TEST_F(EscapeMenu, BoxIsFifteenFramedLinesOf448BytesInOneWrite) {
    const std::string lines[] = {
        "\r                         \r\n",   "\r +=====+=================+ \r\n",
        "\r | Key | TELNET Action   | \r\n", "\r +=====+=================+ \r\n",
        "\r |  0  | Send NUL        | \r\n", "\r |  A  | Send AYT        | \r\n",
        "\r |  B  | Send Break      | \r\n", "\r |  I  | Send Interrupt  | \r\n",
        "\r |  N  | Send NOP        | \r\n", "\r |  ]  | Send Control-]  | \r\n",
        "\r +=====+=================+ \r\n", "\r |  K  | Toggle Keymap   | \r\n",
        "\r |  S  | Show Status     | \r\n", "\r |  X  | Disconnect      | \r\n",
        "\r +=====+=================+ \r\n",
    };
    std::string want;
    for (const std::string& line : lines) {
        want += line;
    }
    EXPECT_EQ(menuBoxText().size(), 448u);
    EXPECT_EQ(menuBoxText(), want);

    showMenu(userWriter);
    EXPECT_EQ(user.writes, Writes{want});
    EXPECT_TRUE(logCapture.records().empty());
}

TEST_F(EscapeMenu, ShowMenuLogsAFailedWrite) {
    user.failing = true;
    showMenu(userWriter);
    EXPECT_EQ(logCapture.records(),
              std::vector<std::string>{"\U0001F525 Error writing menu to channel: broken pipe"});
}

struct SelectionCase {
    char key;
    std::string host;  // one write, or none when empty
    std::vector<std::string> user;
};

TEST_F(EscapeMenu, EachKeyWritesHostThenLogThenUser) {
    const SelectionCase cases[] = {
        {'0', "\0"s, {"\r\n>> Sent NUL\r\n", std::string(backToHost)}},
        {'A', "\xff\xf6", {"\r\n>> Sent AYT\r\n", std::string(backToHost)}},
        {'a', "\xff\xf6", {"\r\n>> Sent AYT\r\n", std::string(backToHost)}},
        {'B', "\xff\xf3", {"\r\n>> Sent BREAK\r\n", std::string(backToHost)}},
        {'b', "\xff\xf3", {"\r\n>> Sent BREAK\r\n", std::string(backToHost)}},
        {'I', "\xff\xf4", {"\r\n>> Sent Interrupt\r\n", std::string(backToHost)}},
        {'i', "\xff\xf4", {"\r\n>> Sent Interrupt\r\n", std::string(backToHost)}},
        {'N', "\xff\xf1", {"\r\n>> Sent NOP\r\n", std::string(backToHost)}},
        {'n', "\xff\xf1", {"\r\n>> Sent NOP\r\n", std::string(backToHost)}},
        {']', "\x1d", {"\r\n>> Sent Ctrl-]\r\n", std::string(backToHost)}},
        // Not menu keys: only the way back.
        {'O', "", {std::string(backToHost)}},
        {'o', "", {std::string(backToHost)}},
        {'\x1d', "", {std::string(backToHost)}},
        {'\x1b', "", {std::string(backToHost)}},
        {'\0', "", {std::string(backToHost)}},
        {'z', "", {std::string(backToHost)}},
        {'1', "", {std::string(backToHost)}},
        {'\xe1', "", {std::string(backToHost)}},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.key));
        host.writes.clear();
        log.writes.clear();
        user.writes.clear();
        timeline.clear();
        handleMenuSelection(c.key, menu);
        Writes wantHost = c.host.empty() ? Writes{} : Writes{c.host};
        EXPECT_EQ(host.writes, wantHost);
        EXPECT_EQ(log.writes, wantHost);
        EXPECT_EQ(user.writes, c.user);
        std::string wantOrder = c.host.empty() ? "" : "hl";
        wantOrder.append(c.user.size(), 'u');
        EXPECT_EQ(timeline, wantOrder);
    }
    EXPECT_EQ(channelCloses, 0);
    EXPECT_EQ(snapshotsTaken, 0);
    EXPECT_FALSE(keymapEnabled);
    EXPECT_EQ(trafficOutTotal.load(), 0u);
    EXPECT_TRUE(logCapture.records().empty());
}

struct FailureCase {
    char key;
    char failingSink;      // 'h', 'l' or 'u'
    const char* attempts;  // every write still attempted, in order
    std::vector<std::string> messages;
};

TEST(EscapeMenuFailures, EveryFailedWriteIsLoggedAndTheSelectionGoesOn) {
    const std::string backFailure = "Error writing '[BACK TO HOST]' message to channel";
    const FailureCase cases[] = {
        {'0', 'h', "hluu", {"Error writing NUL to remote"}},
        {'0', 'l', "hluu", {"Error writing NUL to log"}},
        {'0', 'u', "hluu", {"Error writing 'Sent NUL' message to channel", backFailure}},
        {'a', 'h', "hluu", {"Error writing TELNET IAC command to writer"}},
        {'a', 'l', "hluu", {"Error writing AYT to log"}},
        {'a',
         'u',
         "hluu",
         {"Error writing 'Sent AYT' message to channel",
          "Error writing 'BACK TO HOST' message after AYT to channel"}},
        {'b', 'h', "hluu", {"Error writing TELNET IAC command to writer"}},
        {'b', 'l', "hluu", {"Error writing BREAK to log"}},
        {'b', 'u', "hluu", {"Error writing 'Sent BREAK' message to channel", backFailure}},
        {'i', 'h', "hluu", {"Error writing TELNET IAC command to writer"}},
        {'i', 'l', "hluu", {"Error writing Interrupt to log"}},
        {'i', 'u', "hluu", {"Error writing 'Sent Interrupt' message to channel", backFailure}},
        {'n', 'h', "hluu", {"Error writing TELNET IAC command to writer"}},
        {'n', 'l', "hluu", {"Error writing NOP to log"}},
        {'n', 'u', "hluu", {"Error writing 'Sent NOP' message to channel", backFailure}},
        {']', 'h', "hluu", {"Error writing Ctrl-] to remote"}},
        {']', 'l', "hluu", {"Error writing Ctrl-] to log"}},
        {']', 'u', "hluu", {"Error writing 'Sent Ctrl-]' message to channel", backFailure}},
        {'k', 'u', "uu", {"Error writing 'Emacs keymap ENABLED' message to channel", backFailure}},
        {'x', 'u', "u", {"Error writing 'DISCONNECTING...' message to channel"}},
        {'?', 'u', "u", {backFailure}},
        {'s',
         'u',
         "uuuuuu",
         {"Error writing newline to channel", "Error writing sharable username to channel",
          "Error writing SSH statistics to channel", "Error writing NVT statistics to channel",
          "Error writing link time and keymap status message to channel",
          "Error writing '[BACK TO HOST]' message after link time to channel"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(1, c.key) + " failing " + c.failingSink);
        SessionHarness session;
        session.host.failing = c.failingSink == 'h';
        session.log.failing = c.failingSink == 'l';
        session.user.failing = c.failingSink == 'u';
        handleMenuSelection(c.key, session.menu);
        std::vector<std::string> want;
        for (const std::string& message : c.messages) {
            want.push_back("\U0001F525 " + message + ": broken pipe");
        }
        EXPECT_EQ(session.logCapture.records(), want);
        EXPECT_EQ(session.timeline, c.attempts);
    }
}

TEST_F(EscapeMenu, TheMonitorLineFailureHasItsOwnMessage) {
    status.wasMonitored = true;
    user.failing = true;
    handleMenuSelection('S', menu);
    auto records = logCapture.records();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[2],
              "\U0001F525 Error writing shared session information to channel: broken pipe");
}

TEST_F(EscapeMenu, KFlipsTheKeymapAndSaysWhichWay) {
    handleMenuSelection('K', menu);
    EXPECT_TRUE(keymapEnabled);
    EXPECT_EQ(user.writes, (Writes{"\r\n>> Emacs keymap ENABLED\r\n", std::string(backToHost)}));
    user.writes.clear();
    handleMenuSelection('k', menu);
    EXPECT_FALSE(keymapEnabled);
    EXPECT_EQ(user.writes, (Writes{"\r\n>> Emacs keymap DISABLED\r\n", std::string(backToHost)}));
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(log.writes.empty());

    user.failing = true;
    handleMenuSelection('K', menu);
    EXPECT_TRUE(keymapEnabled);  // a failed message does not undo the flip
    EXPECT_EQ(logCapture.records().front(),
              "\U0001F525 Error writing 'Emacs keymap ENABLED' message to channel: broken pipe");
}

TEST_F(EscapeMenu, XSaysGoodbyeAndClosesTheChannelWithoutTheWayBack) {
    handleMenuSelection('X', menu);
    EXPECT_EQ(user.writes, Writes{"\r\n>> DISCONNECTING...\r\n"});
    EXPECT_EQ(channelCloses, 1);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(log.writes.empty());

    closeResult = makeError("channel already closed", ErrorKind::closedResource);
    handleMenuSelection('x', menu);
    EXPECT_EQ(channelCloses, 2);
    EXPECT_EQ(logCapture.records(),
              std::vector<std::string>{"\U0001F525 Error closing channel: channel already closed"});
}

// A session 2.5 s old: the rates divide by the unrounded time and are truncated
// (999 / 2.5 = 399.6 shows as 399 B/s), the link time is rounded (3s).
SessionStatusSnapshot sampleStatus() {
    SessionStatusSnapshot status;
    status.shareableUsername = "_Kq3vX9bZ2mT7rL0pWc4y";
    status.sshIn = 999;
    status.sshOut = 1048576;
    status.telnetIn = 1500;
    status.telnetOut = 10;
    status.elapsed = 2500ms;
    return status;
}

const Writes statusHead = {
    "\r\n",
    ">> LNK - Username '_Kq3vX9bZ2mT7rL0pWc4y' can be used to share this session.\r\n",
};
const Writes statusTraffic = {
    ">> SSH - in: 999 B, out: 1.00 MiB, in-rate: 399 B/s, out-rate: 409.60 KiB/s\r\n",
    ">> NVT - in: 1.46 KiB, out: 10 B, in-rate: 600 B/s, out-rate: 4 B/s\r\n",
};

Writes joined(std::initializer_list<Writes> parts) {
    Writes all;
    for (const Writes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST_F(EscapeMenu, StatusOfANeverMonitoredSessionHasNoMonitorLine) {
    status = sampleStatus();
    handleMenuSelection('S', menu);
    EXPECT_EQ(user.writes, joined({statusHead,
                                   statusTraffic,
                                   {">> LNK - link time: 3s\r\n", std::string(backToHost)}}));
    EXPECT_EQ(snapshotsTaken, 1);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(log.writes.empty());
    EXPECT_TRUE(logCapture.records().empty());
}

TEST_F(EscapeMenu, StatusCountsViewsAndWatchersInTheRightNumber) {
    struct Case {
        uint64_t total, now;
        const char* line;
    } cases[] = {
        {1, 0, ">> MON - Shared session has been viewed 1 time; 0 users currently online.\r\n"},
        {2, 1, ">> MON - Shared session has been viewed 2 times; 1 user currently online.\r\n"},
        {0, 2, ">> MON - Shared session has been viewed 0 times; 2 users currently online.\r\n"},
    };
    for (const Case& c : cases) {
        status = sampleStatus();
        status.wasMonitored = true;
        status.totalMonitors = c.total;
        status.currentMonitors = c.now;
        user.writes.clear();
        handleMenuSelection('s', menu);
        EXPECT_EQ(user.writes, joined({statusHead,
                                       {c.line},
                                       statusTraffic,
                                       {">> LNK - link time: 3s\r\n", std::string(backToHost)}}));
    }
}

TEST_F(EscapeMenu, LinkTimeLineTellsWhenTheKeymapIsOn) {
    status = sampleStatus();
    status.elapsed = 1h + 2min + 3s;
    handleMenuSelection('K', menu);
    user.writes.clear();
    handleMenuSelection('S', menu);
    ASSERT_EQ(user.writes.size(), 6u);
    EXPECT_EQ(user.writes[4], ">> LNK - link time: 1h2m3s (Emacs keymap enabled)\r\n");

    handleMenuSelection('K', menu);
    user.writes.clear();
    handleMenuSelection('S', menu);
    ASSERT_EQ(user.writes.size(), 6u);
    EXPECT_EQ(user.writes[4], ">> LNK - link time: 1h2m3s\r\n");
}

}  // namespace
}  // namespace halyx::session_test
