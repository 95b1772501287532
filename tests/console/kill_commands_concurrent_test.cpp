// Killing sessions from the console, through real sessions on an in-process gateway.
#include <gtest/gtest.h>

#include <thread>

#include "console/console_loop.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "process/settings.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"
#include "support/stdout_capture.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

const std::string notice = "\r\n\r\nCONNECTION TERMINATED\r\n\r\n";

class KillCommands : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        settings.noLog = true;
        settings.noBanner = true;
    }

    size_t registered() {
        std::lock_guard lock(connectionsMutex);
        return connections.size();
    }
};

TEST_F(KillCommands, KWithAnIdEndsThatSessionAfterItsNotice) {
    ScriptedTelnetHost& host = startTelnetHost({{pauseStep(300ms), sendStep("ready\r\n")}});
    startGateway();
    SshTestClient alice;
    SshTestClient bob;
    login(alice, "alice");
    login(bob, "bob");
    alice.readUntil("ready\r\n");
    std::string id = sessionIdOf("alice");
    ASSERT_FALSE(id.empty());

    StdoutCapture out;
    runConsoleCommandLine("k");
    runConsoleCommandLine("k nosuch");
    runConsoleCommandLine("  k\t" + id + " \r\n");
    std::string seen = alice.readUntilClosed(5s);
    EXPECT_EQ(seen.substr(seen.size() - notice.size()), notice);
    EXPECT_TRUE(alice.channelClosed());
    EXPECT_TRUE(waitForRecord("TERMKILL [" + id + "] alice@127.0.0.1:"));
    EXPECT_TRUE(waitForRecord("Killing connection " + id + "...\r\n"));
    EXPECT_EQ(adminKillsTotal.load(), 1u);
    EXPECT_EQ(sessionIdOf("alice"), "");
    EXPECT_FALSE(sessionIdOf("bob").empty());

    std::string console = out.text();
    EXPECT_NE(console.find(" Error: Session ID or '*' required for 'k' command.\r\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find(" Session ID 'nosuch' not found.\r\n"), std::string::npos) << console;
    (void)host;
}

TEST_F(KillCommands, KStarEndsEverySessionAndSaysSo) {
    startTelnetHost({{pauseStep(300ms), sendStep("ready\r\n")}});
    startGateway();
    SshTestClient clients[3];
    const char* users[3] = {"ann", "ben", "cy"};
    for (int i = 0; i < 3; ++i) {
        login(clients[i], users[i]);
        clients[i].readUntil("ready\r\n");
    }
    StdoutCapture out;
    runConsoleCommandLine("K x *");  // kills the session "x", which does not exist
    EXPECT_EQ(registered(), 3u);
    runConsoleCommandLine("k *");
    for (SshTestClient& client : clients) {
        std::string seen = client.readUntilClosed(5s);
        EXPECT_NE(seen.find(notice), std::string::npos);
    }
    EXPECT_TRUE(waitForRecord("TERMKILL [", 5s));
    EXPECT_EQ(countRecords("TERMKILL ["), 3u);
    EXPECT_EQ(adminKillsTotal.load(), 3u);
    EXPECT_EQ(registered(), 0u);
    runConsoleCommandLine("k *");
    std::string console = out.text();
    EXPECT_NE(console.find(" Session ID 'x' not found.\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find(" Killing all 3 active connections...\r\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find(" All active connections killed.\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find(" No active connections to kill.\r\n"), std::string::npos) << console;
    // With the console log not quiet, single sessions get no line of their own.
    EXPECT_EQ(console.find("Killing connection "), std::string::npos) << console;
}

TEST_F(KillCommands, AClientThatStoppedReadingHoldsUpNeitherTheKillNorTheOthers) {
    // The host floods every session; the stalled client never reads, so its
    // window and the gateway's queue toward it fill up.
    startTelnetHost({{pauseStep(200ms), sendStep(std::string(4 << 20, 'x'))}});
    useFakeClock();
    startGateway();
    SshTestClient stalled;
    login(stalled, "stalled");
    SshTestClient reader;
    login(reader, "reader");
    reader.readAtLeast(1 << 20, 10s);
    std::this_thread::sleep_for(200ms);  // the stalled side's buffers fill meanwhile

    for (std::string command : {"k " + sessionIdOf("stalled"), std::string("k *")}) {
        auto before = std::chrono::steady_clock::now();
        runConsoleCommandLine(command);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms)
            << command << " waited for a client";
    }
    EXPECT_EQ(registered(), 0u);

    // The reader gets its notice behind the flood it is still reading.
    std::string seen = reader.readUntil(notice, 10s);
    EXPECT_NE(seen.find(notice), std::string::npos);
    // The reader's connection closes once its notice has gone; the stalled
    // one only at the close-after-flush bound.
    EXPECT_TRUE(waitForLinks(1, 5s));
    settleLoops();
    EXPECT_EQ(SshLink::liveCount(), 1u);
    fakeClock().advance(2s);
    EXPECT_TRUE(waitForLinks(0, 5s));
    EXPECT_EQ(adminKillsTotal.load(), 2u);
}

}  // namespace
}  // namespace halyx::test
