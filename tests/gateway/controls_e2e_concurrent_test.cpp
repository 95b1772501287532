// The escape menu, the keymap and read-only monitoring through real sessions.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gateway/registry/registry.hpp"
#include "gateway/ssh/session_channel.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "process/settings.hpp"
#include "session_controls/escape_menu.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"
#include "support/text_match.hpp"
#include "telnet/negotiation.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string backToHost = "\r\n[BACK TO HOST]\r\n";

class ControlsEndToEnd : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        settings.noLog = true;
        settings.noBanner = true;
    }
};

TEST_F(ControlsEndToEnd, EachMenuKeyActsOnTheHostAndTellsTheUser) {
    ScriptedTelnetHost& host = startTelnetHost({{pauseStep(400ms), sendStep("ready\r\n")}});
    startGateway();
    SshTestClient client;
    login(client);
    client.readUntil("ready\r\n");
    struct Case {
        std::string key;
        std::string toHost;
        std::string confirmation;
    } cases[] = {
        {"0", "\0"s, "\r\n>> Sent NUL\r\n"},
        {"a", "\xFF\xF6"s, "\r\n>> Sent AYT\r\n"},
        {"B", "\xFF\xF3"s, "\r\n>> Sent BREAK\r\n"},
        {"i", "\xFF\xF4"s, "\r\n>> Sent Interrupt\r\n"},
        {"N", "\xFF\xF1"s, "\r\n>> Sent NOP\r\n"},
        {"]", "\x1D"s, "\r\n>> Sent Ctrl-]\r\n"},
        {"\x1D", "", ""},
        {"O", "", ""},
    };
    std::string hostSoFar;
    for (const Case& c : cases) {
        size_t before = client.received().size();
        ASSERT_TRUE(client.write("\x1D" + c.key));
        std::string expected = std::string(menuBoxText()) + c.confirmation + backToHost;
        std::string seen = client.readAtLeast(before + expected.size(), 5s).substr(before);
        EXPECT_EQ(seen, expected) << "key " << c.key;
        hostSoFar += c.toHost;
        if (!c.toHost.empty()) {
            EXPECT_TRUE(host.waitForReceived(0, hostSoFar, 5s)) << "key " << c.key;
        }
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.received(0), hostSoFar) << "Control-] itself never reaches the host";
}

// The client's break requests (libssh's client sends them without asking for
// a reply) reach the host as IAC BRK, each in its place among the bytes typed,
// also while the host's bulk output fills the connection, when libssh reads
// them in the middle of the gateway's writes.
TEST_F(ControlsEndToEnd, BreakRequestsReachTheHostAsIacBrkInTheirPlace) {
    ScriptedTelnetHost& host = startTelnetHost({{pauseStep(400ms), sendStep("ready\r\n")}});
    startGateway();
    SshTestClient client;
    login(client);
    client.readUntil("ready\r\n");
    const std::string bulk(4 << 20, 'x');
    ASSERT_TRUE(host.send(0, bulk));
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        std::string typed = "k" + std::to_string(i);
        ASSERT_TRUE(client.write(typed));
        ASSERT_EQ(ssh_channel_request_send_break(client.channel(), 250), SSH_OK);
        expected += typed + "\xFF\xF3";
    }
    ASSERT_TRUE(client.write("end"));
    expected += "end";
    EXPECT_TRUE(host.waitForReceived(0, expected, 10s)) << host.received(0).size();
    EXPECT_EQ(host.received(0), expected);
    EXPECT_GE(client.readAtLeast(bulk.size() + 7, 20s).size(), bulk.size() + 7);
}

TEST_F(ControlsEndToEnd, TheStatusReportNamesTheShareableUsernameAndXDisconnects) {
    startTelnetHost({{pauseStep(400ms), sendStep("ready\r\n")}});
    startGateway();
    SshTestClient client;
    login(client);
    client.readUntil("ready\r\n");
    std::string share = shareableUsernameOf("alice");
    ASSERT_TRUE(client.write("\x1Ds"));
    std::string seen = client.readUntil(">> LNK - link time", 5s);
    seen = client.readFor(200ms);
    EXPECT_NE(seen.find(">> LNK - Username '" + share + "' can be used to share this session.\r\n"),
              std::string::npos);
    EXPECT_EQ(seen.find(">> MON"), std::string::npos) << "never monitored";
    EXPECT_TRUE(partialMatch(seen, ">> LNK - link time: [0-9]+s\r\n")) << seen;
    ASSERT_TRUE(client.write("\x1Dx"));
    std::string end = client.readUntilClosed(5s);
    EXPECT_NE(end.find("\r\n>> DISCONNECTING...\r\n"), std::string::npos);
    EXPECT_TRUE(client.channelClosed());
}

TEST_F(ControlsEndToEnd, KeymapRowsReachTheHostTranslatedAndALoneEscapeWaits) {
    ScriptedTelnetHost& host = startTelnetHost({{pauseStep(400ms), sendStep("ready\r\n")}});
    settings.keymapByDefault = true;
    FakeClock& clock = useFakeClock();
    startGateway();
    SshTestClient client;
    login(client);
    advanceOnceArmed(negotiationWindow);
    client.readUntil("ready\r\n");
    struct Row {
        std::string typed;
        std::string sent;
    } rows[] = {
        {"\x1b[A", "\x10"},
        {"\x1b[B", "\x0e"},
        {"\x1b[C", "\x06"},
        {"\x1b[D", "\x02"},
        {"\x1b[1~", "\x01"},
        {"\x1b[3~", "\x04"},
        {"\x1b[4~", "\x05"},
        {"\x1b[5~", "\x1bv"},
        {"\x1b[6~", "\x16"},
        {"\x1b[1;5A", "\x1b["},
        {"\x1b[1;5B", "\x1b]"},
        {"\x1b[1;5C",
         "\x1b"
         "f"},
        {"\x1b[1;5D",
         "\x1b"
         "b"},
    };
    std::string expected;
    for (const Row& row : rows) {
        ASSERT_TRUE(client.write(row.typed));
        expected += row.sent;
        ASSERT_TRUE(host.waitForReceived(0, expected, 5s)) << host.received(0);
    }
    // A lone ESC waits 50 ms for the rest of a sequence, then goes on alone.
    ASSERT_TRUE(client.write("\x1b"));
    ASSERT_TRUE(clock.awaitDeadline(clock.steadyNow() + 50ms));
    EXPECT_EQ(host.received(0), expected) << "held back until its 50 ms have passed";
    clock.advance(50ms);
    expected += "\x1b";
    ASSERT_TRUE(host.waitForReceived(0, expected, 5s));
    // Each byte of a sequence has 50 ms of its own.
    for (std::string byte : {"\x1b", "["}) {
        ASSERT_TRUE(client.write(byte));
        ASSERT_TRUE(clock.awaitDeadline(clock.steadyNow() + 50ms));
        clock.advance(49ms);
    }
    ASSERT_TRUE(client.write("A"));
    expected += "\x10";
    ASSERT_TRUE(host.waitForReceived(0, expected, 5s));
    EXPECT_EQ(host.received(0), expected);
}

TEST_F(ControlsEndToEnd, MonitorsSeeExactlyTheHostOutputTypeNothingAndGetTheClosingLine) {
    ScriptedTelnetHost& host = startTelnetHost({{pauseStep(400ms), sendStep("first\r\n")}});
    startGateway();
    SshTestClient watched;
    login(watched);
    watched.readUntil("first\r\n");
    std::string share = shareableUsernameOf("alice");
    SshTestClient monitorA, monitorB;
    login(monitorA, share);
    login(monitorB, share);
    ASSERT_TRUE(waitForRecord("UMONITOR [", 5s));
    std::this_thread::sleep_for(200ms);
    // Monitors type: nothing reaches anyone, their break requests neither.
    ASSERT_TRUE(monitorA.write("typed by a monitor"));
    ASSERT_EQ(ssh_channel_request_send_break(monitorA.channel(), 100), SSH_OK);
    ASSERT_TRUE(host.send(0, "second\0\r\n"s));
    EXPECT_EQ(monitorA.readUntil("second\r\n", 5s), "second\r\n");
    EXPECT_EQ(monitorB.readUntil("second\r\n", 5s), "second\r\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.received(0), "");
    {
        std::lock_guard lock(connectionsMutex);
        for (auto& [id, record] : connections) {
            if (record->userName == "alice") {
                EXPECT_EQ(record->totalMonitors.load(), 2u);
            }
        }
    }
    EXPECT_EQ(monitorSessionsTotal.load(), 2u);

    // Control-] closes monitor B's channel; the watched session goes on.
    ASSERT_TRUE(monitorB.write("\x1D"));
    monitorB.readUntilClosed(5s);
    EXPECT_TRUE(monitorB.channelClosed());
    ASSERT_TRUE(host.send(0, "third\r\n"));
    EXPECT_NE(watched.readUntil("third\r\n").find("third\r\n"), std::string::npos);

    // The watched user leaves: monitor A gets the closing line.
    watched.disconnect();
    std::string closing = monitorA.readUntilClosed(5s);
    std::string line(
        "second\\r\\nthird\\r\\n\\r\\nMONITORING SESSION CLOSED \\(monitored for "
        "[0-9]+s\\)\\r\\n\\r\\n");
    EXPECT_TRUE(fullMatch(closing, line)) << closing;
}

// The registered record of the monitor with this ID, and its session channel
// (read on the record's own loop, which owns it).
struct MonitorParts {
    std::weak_ptr<Connection> record;
    std::weak_ptr<SessionChannel> channel;
};

MonitorParts partsOf(const ConnectionPtr& record) {
    auto channel = std::make_shared<std::promise<std::weak_ptr<SessionChannel>>>();
    std::weak_ptr<SshLink> link = record->sshConn;
    record->loop->post([channel, link] {
        auto live = link.lock();
        channel->set_value(live ? live->currentChannel() : nullptr);
    });
    return MonitorParts{record, channel->get_future().get()};
}

TEST_F(ControlsEndToEnd, MonitorsThatJoinAndLeaveLeaveNothingBehindThemselves) {
    startTelnetHost({{pauseStep(400ms), sendStep("ready\r\n")}});
    startGateway();
    SshTestClient watched;
    login(watched);
    watched.readUntil("ready\r\n");
    const std::string share = shareableUsernameOf("alice");
    const size_t descriptors = openDescriptors();
    std::vector<MonitorParts> gone;
    std::vector<std::string> goneIds;
    for (int round = 0; round < 6; ++round) {
        SshTestClient monitor;
        login(monitor, share);
        ASSERT_TRUE(waitUntil([&] { return countRecords("UMONITOR [") == goneIds.size() + 1; }));
        ConnectionPtr record;
        {
            std::lock_guard lock(connectionsMutex);
            for (auto& [id, candidate] : connections) {
                if (candidate->monitoring) {
                    record = candidate;
                }
            }
        }
        ASSERT_TRUE(record);
        gone.push_back(partsOf(record));
        ASSERT_FALSE(gone.back().channel.expired());
        goneIds.push_back(record->ID);
        record.reset();
        // Half of them leave with Control-] first, the others just disconnect.
        if (round % 2 == 0) {
            ASSERT_TRUE(monitor.write("\x1D"));
            monitor.readUntilClosed(5s);
        }
        monitor.disconnect();
        ASSERT_TRUE(waitForRecord("TEARDOWN [" + goneIds.back() + "]"));
    }
    // What the one live session needs, and no more.
    EXPECT_TRUE(waitUntil([] { return SshLink::liveCount() == 1; }))
        << SshLink::liveCount() << " links alive";
    for (size_t i = 0; i < gone.size(); ++i) {
        EXPECT_TRUE(gone[i].record.expired()) << "record of " << goneIds[i];
        EXPECT_TRUE(gone[i].channel.expired()) << "channel of " << goneIds[i];
    }
    {
        std::lock_guard lock(connectionsMutex);
        EXPECT_EQ(connections.size(), 1u);
    }
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() == descriptors; }))
        << openDescriptors() << " descriptors open, " << descriptors << " before";

    // The watched user leaves: nothing is written to monitors long gone.
    watched.disconnect();
    ASSERT_TRUE(waitUntil([] { return SshLink::liveCount() == 0; }));
    for (const std::string& id : goneIds) {
        EXPECT_EQ(countRecords("Error writing to channel for " + id + ":"), 0u) << id;
        EXPECT_EQ(countRecords("Error closing channel for " + id + ":"), 0u) << id;
    }
}

TEST_F(ControlsEndToEnd, AStalledMonitorIsCutOffWhileTheWatchedSessionKeepsItsPace) {
    ScriptedTelnetHost& host = startTelnetHost({{pauseStep(400ms), sendStep("go\r\n")}});
    startGateway();
    SshTestClient watched;
    login(watched);
    watched.readUntil("go\r\n");
    SshTestClient stalled;
    login(stalled, shareableUsernameOf("alice"));
    ASSERT_TRUE(waitForRecord("UMONITOR [", 5s));
    std::this_thread::sleep_for(200ms);
    // The host sends 8 MiB; the watched user reads it all, the monitor reads nothing.
    const std::string block(64 * 1024, 'x');
    size_t total = 0;
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(host.send(0, block));
        total += block.size();
    }
    size_t before = watched.received().size();
    size_t got = watched.readAtLeast(before + total, 60s).size() - before;
    EXPECT_EQ(got, total) << "the watched user receives everything";
    EXPECT_TRUE(waitForRecord("LAGKILL [", 5s));
    EXPECT_TRUE(waitForRecord("fell behind)", 1s));
}

}  // namespace
}  // namespace halyx::test
