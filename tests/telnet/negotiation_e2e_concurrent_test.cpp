// The negotiation as a host meets it: an SSH client logs in to the gateway in
// process, the gateway dials the scripted host, and the host's requests are
// answered in order, the terminal type and the first window-size report follow.
#include <gtest/gtest.h>

#include <thread>

#include "process/settings.hpp"
#include "support/gateway_fixture.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class NegotiationEndToEnd : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        settings.noLog = true;
        settings.noBanner = true;
    }

    std::unique_ptr<ScriptedTelnetHost> startHost(Script script) {
        ScriptedHostOptions options;
        options.scripts.push_back(std::move(script));
        Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
        EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
        if (!host.ok()) {
            return nullptr;
        }
        settings.telnetHostPort = host.value()->address();
        return std::move(host.value());
    }
};

const std::string requests = "\xFF\xFD\x01\xFF\xFB\x03\xFF\xFD\x18\xFF\xFD\x1F"s;
const std::string answers = "\xFF\xFB\x01\xFF\xFD\x03\xFF\xFB\x18\xFF\xFB\x1F"s;
const std::string ttypeSend = "\xFF\xFA\x18\x01\xFF\xF0"s;
const std::string ttypeIs = "\xFF\xFA\x18\x00xterm\xFF\xF0"s;
const std::string naws80x24 = "\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0"s;

TEST_F(NegotiationEndToEnd, RequestsAreAnsweredThenTheWindowSizeFollows) {
    auto host = startHost({sendStep(requests + ttypeSend + "Wel\0come\r\n"s), expectStep(answers),
                           expectStep(ttypeIs), expectStep(naws80x24)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ASSERT_EQ(client.openSession(true, "xterm", 80, 24), "");
    ASSERT_EQ(client.requestShell(), "");

    ASSERT_TRUE(host->waitForScriptDone(0, 10s)) << host->received(0);
    EXPECT_EQ(host->received(0), answers + ttypeIs + naws80x24);
    // The report goes out only once the negotiation time is over.
    EXPECT_GE(*host->receivedAt(0, naws80x24) - *host->acceptedAt(0), 300ms);
    // Bytes that came with the requests reach the user unchanged, 0x00 included.
    EXPECT_NE(client.readUntil("come\r\n").find("Wel\0come\r\n"s), std::string::npos);
}

// A raw host (it never negotiated: its first bytes are data): commands it
// sends later are its data, and reach the user unanswered.
TEST_F(NegotiationEndToEnd, ARawHostsLateRequestsReachTheUserUnanswered) {
    auto host = startHost(
        {sendStep("login: "), pauseStep(500ms), sendStep("late \xFF\xFD\x05 request\r\n"s)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("request\r\n", 10s), "login: late \xFF\xFD\x05 request\r\n"s);
    EXPECT_FALSE(host->waitForReceived(0, "\xFF\xFC\x05"s, 300ms));
}

// A TELNET host: after the window its commands are still answered, once, and
// never shown to the user; IAC IAC is one 255 both ways.
TEST_F(NegotiationEndToEnd, ATelnetHostIsDecodedAndAnsweredForTheWholeSession) {
    auto host = startHost({sendStep("\xFF\xFD\x01"s), expectStep("\xFF\xFB\x01"s), pauseStep(500ms),
                           sendStep("a\xFF\xFF"
                                    "b"s),
                           sendStep("\xFF\xFD\x01"s),            // DO ECHO again: already agreed
                           sendStep("\xFF"s), pauseStep(100ms),  // a command cut in two reads
                           sendStep("\xFD\x05"
                                    "c\r\n"s),
                           expectStep("\xFF\xFC\x05"s)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("c\r\n", 10s),
              "a\xFF"
              "bc\r\n"s);
    ASSERT_TRUE(host->waitForScriptDone(0, 5s)) << host->received(0);

    // The user's 255 goes as IAC IAC, a lone CR as CR NUL, CR LF as it is.
    ASSERT_TRUE(client.write("\xFFx\r"s));
    ASSERT_TRUE(host->waitForReceived(0,
                                      "\xFF\xFF"
                                      "x\r\0"s,
                                      5s))
        << host->received(0);
    ASSERT_TRUE(client.write("y\r\n"s));
    ASSERT_TRUE(host->waitForReceived(0, "y\r\n"s, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host->received(0),
              "\xFF\xFB\x01\xFF\xFC\x05\xFF\xFF"
              "x\r\0y\r\n"s)
        << "no second answer to DO ECHO";
}

TEST_F(NegotiationEndToEnd, AHostSilentInTheWindowWhoseFirstBytesAreACommandIsAnswered) {
    auto host = startHost({pauseStep(800ms),
                           sendStep("\xFF\xFD\x01"
                                    "Welcome\r\n"s),
                           expectStep("\xFF\xFB\x01"s), sendStep("\xFF\xFD\x1F"s),
                           expectStep("\xFF\xFB\x1F"s + naws80x24)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("Welcome\r\n", 10s), "Welcome\r\n");
    EXPECT_TRUE(host->waitForScriptDone(0, 5s)) << host->received(0);
}

// A host silent in the window whose first bytes are only the start of a
// command, and whose rest does not follow within 100 ms, is a raw host: its
// bytes reach the user as they are, unanswered, also when it closes while
// they wait.
TEST_F(NegotiationEndToEnd, AnUnfinishedFirstCommandMakesARawHost) {
    ScriptedTelnetHost& host = startTelnetHost(
        {{pauseStep(500ms), sendStep("\xFF\xFD"s), pauseStep(300ms), sendStep("\x01hi"s)},
         {pauseStep(500ms), sendStep("\xFF"s), closeStep()}});
    startGateway();
    SshTestClient late;
    login(late);
    EXPECT_EQ(late.readUntil("hi", 10s), "\xFF\xFD\x01hi"s);
    EXPECT_FALSE(host.waitForReceived(0, "\xFF\xFB\x01"s, 200ms));

    SshTestClient closing;
    login(closing, "bob");
    EXPECT_TRUE(closing.readUntilClosed(10s).starts_with("\xFF\r\nCONNECTION CLOSED"s))
        << closing.received();
}

// BINARY agreed both ways: every byte value reaches the other side, but the
// 0x00 bytes that never reach the user and Control-], which the user types
// as Control-] then "]".
TEST_F(NegotiationEndToEnd, BinaryBothWaysCarriesEveryByteValue) {
    std::string allBytes;
    std::string asTelnetData;
    for (int b = 0; b < 256; ++b) {
        allBytes += static_cast<char>(b);
        asTelnetData += static_cast<char>(b);
        if (b == 0xFF) {
            asTelnetData += static_cast<char>(b);
        }
    }
    auto host =
        startHost({sendStep("\xFF\xFD\x00\xFF\xFB\x00"s), expectStep("\xFF\xFB\x00\xFF\xFD\x00"s),
                   pauseStep(400ms), sendStep(asTelnetData + "end"), expectStep(asTelnetData)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("end", 10s), allBytes.substr(1) + "end");

    std::string typed;
    for (char b : allBytes) {
        typed += b;
        if (b == 0x1D) {
            typed += ']';
        }
    }
    ASSERT_TRUE(client.write(typed));
    EXPECT_TRUE(host->waitForScriptDone(0, 5s));
    EXPECT_EQ(host->received(0), "\xFF\xFB\x00\xFF\xFD\x00"s + asTelnetData);
}

// The host's requests after the window leave the window's trace lines.
TEST_F(NegotiationEndToEnd, LateAnswersAreTracedForTheDebuggingUser) {
    settings.debugNegotiation = true;
    auto host = startHost(
        {pauseStep(500ms), sendStep("\xFF\xFD\x05"s + "ok"), expectStep("\xFF\xFC\x05"s)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("ok", 10s),
              "alice [RCVD DO STATUS]\r\nalice [SENT WONT STATUS]\r\nok");
    settings.debugNegotiation = false;
}

}  // namespace
}  // namespace halyx::test
