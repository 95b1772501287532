// Whole sessions in process: libssh's client, the gateway, the scripted TELNET host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "console/shutdown.hpp"
#include "gateway/gateway.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "process/settings.hpp"
#include "runtime/worker_pool.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/process_runner.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"
#include "support/text_match.hpp"
#include "telnet/negotiation.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class SessionEndToEnd : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        previousDir_ = getcwd(cwd_, sizeof cwd_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        settings.noLog = true;
        settings.noBanner = true;
    }
    void TearDown() override {
        GatewayFixture::TearDown();
        ASSERT_EQ(chdir(previousDir_.c_str()), 0);
    }

    TempDir dir_;
    char cwd_[4096];
    std::string previousDir_;
};

// A raw host: it never negotiated, its first bytes are data. Every byte goes
// through as it is, both ways, but the 0x00 bytes towards the user.
TEST_F(SessionEndToEnd, BytesFlowBothWaysWithNulBytesRemovedTowardsTheUser) {
    ScriptedTelnetHost& host = startTelnetHost({{pauseStep(400ms), sendStep("A\0B\r\0"s)}});
    settings.telnetHostPort = host.address();
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("AB\r", 5s), "AB\r");
    ASSERT_TRUE(client.write("x\xFFy"s));
    ASSERT_TRUE(host.waitForReceived(0, "x\xFFy"s, 5s)) << "0xFF from the user is not doubled";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.received(0), "x\xFFy"s);
    EXPECT_EQ(trafficInTotal.load(), 5u);
    EXPECT_EQ(trafficOutTotal.load(), 3u);
}

TEST_F(SessionEndToEnd, APasteReachesTheHostInOneSendNotAByteEach) {
    ScriptedTelnetHost& host = startTelnetHost({{}});
    settings.telnetHostPort = host.address();
    startGateway();
    SshTestClient client;
    login(client);
    ASSERT_TRUE(host.waitForConnections(1, 5s));
    std::this_thread::sleep_for(500ms);  // past the negotiation
    std::string paste;
    for (int i = 0; i < 2000; ++i) {
        paste += static_cast<char>('!' + i % 94);
    }
    ASSERT_TRUE(client.write(paste));  // one channel write: one read on the gateway's side
    ASSERT_TRUE(host.waitForReceived(0, paste, 5s));
    // One send; the host's reads may still split it, but never byte by byte.
    EXPECT_LE(host.receivedChunks(0).size(), 2u);
    EXPECT_EQ(trafficOutTotal.load(), paste.size());
}

TEST_F(SessionEndToEnd, WhenTheHostClosesTheUserGetsTheClosingReport) {
    ScriptedTelnetHost& host =
        startTelnetHost({{pauseStep(400ms), sendStep("bye\r\n"), closeStep()}});
    settings.telnetHostPort = host.address();
    startGateway();
    SshTestClient client;
    login(client);
    std::string seen = client.readUntilClosed(5s);
    // The rates depend on the link time; everything else is fixed.
    std::string report(
        "bye\r\n"
        "\r\nCONNECTION CLOSED \\(link time 0s\\)\r\n\r\n"
        ">> SSH - in: 0 B, out: 5 B, in-rate: 0 B/s, out-rate: [0-9]+ B/s\r\n"
        ">> NVT - in: 5 B, out: 0 B, in-rate: [0-9]+ B/s, out-rate: 0 B/s\r\n"
        "\r\n");
    EXPECT_TRUE(fullMatch(seen, report)) << seen;
    EXPECT_TRUE(waitForRecord("DETACHED ["));
    EXPECT_TRUE(client.channelClosed());
}

// The client learns how the session ended from its exit status.
TEST_F(SessionEndToEnd, TheExitStatusIsZeroWhenTheHostEndsAndOneWhenTheGatewayEndsIt) {
    ScriptedTelnetHost& host = startTelnetHost(
        {{pauseStep(400ms), sendStep("bye\r\n"), closeStep()}, {sendStep("hi\r\n")}});
    settings.telnetHostPort = host.address();
    startGateway();
    {
        SshTestClient client;
        login(client);
        client.readUntilClosed(5s);
        EXPECT_EQ(client.exitStatus(), 0);
    }
    SshTestClient client;
    login(client, "bob");
    EXPECT_EQ(client.readUntil("hi\r\n", 5s), "hi\r\n");
    ConnectionPtr record;
    {
        std::lock_guard lock(connectionsMutex);
        for (const auto& [id, candidate] : connections) {
            if (candidate->userName == "bob") {
                record = candidate;
            }
        }
    }
    ASSERT_TRUE(record);
    closeConnectionWithNotice(record, "\r\nended by the operator\r\n");
    EXPECT_NE(client.readUntilClosed(5s).find("ended by the operator"), std::string::npos);
    EXPECT_EQ(client.exitStatus(), 1);
}

TEST_F(SessionEndToEnd, AFailedDialIsCountedLoggedAndShownSanitised) {
    settings.telnetHostPort = "127.0.0.1:1";
    startGateway();
    SshTestClient client;
    login(client);
    std::string seen = client.readUntilClosed(5s);
    EXPECT_EQ(
        seen,
        "failed to dial TCP socket: dial tcp 127.0.0.1:1: connect: Connection refused\r\n\r\n");
    EXPECT_TRUE(waitForRecord("Error connecting"));
    EXPECT_EQ(telnetConnectionsTotal.load(), 1u);
    EXPECT_EQ(telnetFailuresTotal.load(), 1u);
}

TEST_F(SessionEndToEnd, AnAlternateRouteGoesToItsOwnHost) {
    ScriptedTelnetHost& main = startTelnetHost();
    ScriptedTelnetHost& other = startTelnetHost({{pauseStep(400ms), sendStep("other host\r\n")}});
    settings.telnetHostPort = main.address();
    settings.altHosts["bob"] = other.address();
    denyNewConnectionsMode.store(0);
    startGateway();
    SshTestClient client;
    login(client, "bob");
    EXPECT_NE(client.readUntil("other host\r\n").find("other host"), std::string::npos);
    EXPECT_TRUE(waitForRecord("ALTROUTE ["));
    EXPECT_EQ(altHostRoutesTotal.load(), 1u);
    EXPECT_EQ(main.connectionCount(), 0u);
}

TEST_F(SessionEndToEnd, AUnixDomainSocketTarget) {
    ScriptedTelnetHost& host =
        startTelnetHost({{pauseStep(400ms), sendStep("unix\r\n")}}, dir_.file("host.sock"));
    settings.telnetHostPort = host.unixPath();
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_NE(client.readUntil("unix\r\n").find("unix\r\n"), std::string::npos);
    std::lock_guard lock(connectionsMutex);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections.begin()->second->targetHost, host.unixPath());
    EXPECT_EQ(connections.begin()->second->targetPort, 0);
}

TEST_F(SessionEndToEnd, AWindowChangeReachesTheHostAsANawsReport) {
    ScriptedTelnetHost& host = startTelnetHost({{sendStep("\xFF\xFD\x1F"s)}});
    settings.telnetHostPort = host.address();
    startGateway();
    SshTestClient client;
    login(client);
    ASSERT_TRUE(host.waitForReceived(0, "\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0"s, 5s));
    ASSERT_EQ(client.changeWindowSize(132, 43), "");
    EXPECT_TRUE(host.waitForReceived(0, "\xFF\xFA\x1F\x00\x84\x00\x2B\xFF\xF0"s, 5s))
        << host.received(0);
}

TEST_F(SessionEndToEnd, TearingDownWhileTheHostIsSilentWritesNothingAndLogsNoDetach) {
    ScriptedTelnetHost& host = startTelnetHost();
    settings.telnetHostPort = host.address();
    startGateway();
    SshTestClient client;
    login(client);
    ASSERT_TRUE(host.waitForConnections(1, 5s));
    std::this_thread::sleep_for(500ms);
    client.disconnect();
    ASSERT_TRUE(host.waitForPeerClose(0, 2s)) << "the session closes its TELNET connection";
    ASSERT_TRUE(waitForRecord("TEARDOWN ["));
    EXPECT_EQ(countRecords("DETACHED"), 0u);
}

TEST_F(SessionEndToEnd, BannerIssueTextAndDelaySpinnerComeBeforeTheSession) {
    writeFile("issue.txt", "line one\nline two\r\n");
    ScriptedTelnetHost& host = startTelnetHost({{pauseStep(400ms), sendStep("host says hi")}});
    settings.telnetHostPort = host.address();
    settings.noBanner = false;
    settings.sshDelay = 0.25;
    useFakeClock();
    startGateway();
    SshTestClient client;
    login(client);
    std::string seen = client.readUntil("\r|", 5s);
    const std::string lead = "Session with ";
    ASSERT_EQ(seen.rfind(lead, 0), 0u) << seen;
    size_t bannerEnd = seen.find(".\r\n\r\n");
    ASSERT_NE(bannerEnd, std::string::npos);
    EXPECT_NE(seen.find("127.0.0.1"), std::string::npos);
    // A frame every 100 ms, each written once the one before has waited its
    // 100 ms; the delay is over at the first frame time past 0.25 s.
    std::string frames = "\r|";
    for (std::string frame : {"\r/", "\r-", "\r \r"}) {
        EXPECT_EQ(client.received().substr(bannerEnd + 5), frames) << "nothing before its time";
        advanceOnceArmed(100ms);
        frames += frame;
        client.readUntil(frames, 5s);
    }
    advanceOnceArmed(negotiationWindow);
    seen = client.readUntil("host says hi", 5s);
    EXPECT_EQ(seen.substr(bannerEnd + 5), frames +
                                              "line one\r\nline two\r\n\r\n"
                                              "host says hi");
}

// The client leaves right after its shell request, while the session waits for
// its issue text (both file threads are held busy meanwhile). A session whose
// token has fired goes no further: no connection to the host, no log file.
TEST_F(SessionEndToEnd, AClientGoneDuringAWaitCausesNoHostConnectionAndNoLogFile) {
    writeFile("issue.txt", "welcome\n");
    ScriptedTelnetHost& host = startTelnetHost();
    settings.telnetHostPort = host.address();
    startGateway();
    for (bool logs : {true, false}) {
        settings.noLog = !logs;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        for (size_t i = 0; i < filePool().threadCount(); ++i) {
            filePool().submit([released] { released.wait(); });
        }
        size_t teardowns = countRecords("TEARDOWN [");
        {
            SshTestClient client;
            login(client);
            client.disconnect();
        }
        ASSERT_TRUE(waitUntil([&] { return countRecords("TEARDOWN [") > teardowns; }));
        release.set_value();
        // The session ends (it holds its link until then).
        ASSERT_TRUE(waitUntil([] { return SshLink::liveCount() == 0; }));
        filePool().waitIdle();
        EXPECT_EQ(host.connectionCount(), 0u) << "logs " << (logs ? "on" : "off");
        size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logDirectory())) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, 0u) << "logs " << (logs ? "on" : "off");
    }
}

TEST_F(SessionEndToEnd, DenyModeShowsTheDenyTextAndClosesTheChannelWithoutACounter) {
    writeFile("deny.txt", "come back later");
    ScriptedTelnetHost& host = startTelnetHost();
    settings.telnetHostPort = host.address();
    startGateway();
    SshTestClient client;
    SshClientOptions options;
    ASSERT_EQ(client.connect(port(), options), "");
    ASSERT_EQ(client.openSession(), "");
    denyNewConnectionsMode.store(1);
    ASSERT_EQ(client.requestShell(), "");
    EXPECT_EQ(client.readUntilClosed(5s), "\r\ncome back later\r\n");
    EXPECT_EQ(host.connectionCount(), 0u);
    EXPECT_EQ(rejectedTotal.load(), 0u);
    denyNewConnectionsMode.store(0);
}

TEST_F(SessionEndToEnd, ErrorTextsShownToTheUserAreSanitised) {
    settings.altHosts["x"] = "h\xc3\xa9te";  // no port: the target cannot be parsed
    startGateway();
    SshTestClient client;
    login(client, "x");
    EXPECT_EQ(client.readUntilClosed(5s),
              "Error parsing alt-host for user x: failed to split host port: address h?te: "
              "missing port in address\r\n\r\n");
    settings.noSanitize = true;
    SshTestClient raw;
    login(raw, "x");
    EXPECT_NE(raw.readUntilClosed(5s).find("h\xc3\xa9te"), std::string::npos);
    settings.noSanitize = false;
}

}  // namespace
}  // namespace halyx::test
