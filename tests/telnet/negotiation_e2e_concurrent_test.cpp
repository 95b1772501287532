// The negotiation as a host meets it: an SSH client logs in to the gateway in
// process, the gateway dials the scripted host, and the host's requests are
// answered in order, the terminal type and the first window-size report follow.
#include <gtest/gtest.h>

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

TEST_F(NegotiationEndToEnd, RequestsAfterTheNegotiationReachTheUserUnanswered) {
    auto host = startHost({sendStep("\xFF\xFD\x01"s), expectStep("\xFF\xFB\x01"s), pauseStep(500ms),
                           sendStep("late \xFF\xFD\x05 request\r\n"s)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ASSERT_EQ(client.openSession(true, "xterm", 80, 24), "");
    ASSERT_EQ(client.requestShell(), "");
    EXPECT_NE(client.readUntil("request\r\n", 10s).find("late \xFF\xFD\x05 request\r\n"s),
              std::string::npos);
    EXPECT_FALSE(host->waitForReceived(0, "\xFF\xFC\x05"s, 300ms));
}

}  // namespace
}  // namespace halyx::test
