// The address lists through a running gateway: clients from several loopback
// addresses, IPv4 and IPv6, logging in with libssh's client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "access/access_lists.hpp"
#include "process/settings.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/process_runner.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

class AccessEndToEnd : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        ASSERT_NE(getcwd(previousDir_, sizeof previousDir_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // block texts are read from here
        settings.noLog = true;
        settings.noBanner = true;
        settings.blacklistFile.clear();
        settings.whitelistFile.clear();
        publishAccessLists({});
    }
    void TearDown() override {
        GatewayFixture::TearDown();
        ASSERT_EQ(chdir(previousDir_), 0);
        settings.blacklistFile.clear();
        settings.whitelistFile.clear();
    }

    void writeBlacklist(const std::string& content) {
        settings.blacklistFile = dir_.file("black.list");
        writeFile(settings.blacklistFile, content);
    }
    void writeWhitelist(const std::string& content) {
        settings.whitelistFile = dir_.file("white.list");
        writeFile(settings.whitelistFile, content);
    }

    // Logs in from the address; returns what the user saw until the gateway
    // closed the session, or up to the host's greeting.
    std::string visit(const std::string& from, const std::string& user,
                      const std::string& gateway = "127.0.0.1") {
        SshTestClient client;
        SshClientOptions options;
        options.user = user;
        options.bindAddress = from;
        options.host = gateway;
        std::string failed = client.connect(port(), options);
        if (failed.empty()) {
            failed = client.openSession(true, "xterm", 80, 24);
        }
        if (!failed.empty()) {
            return "login failed: " + failed;
        }
        // A refused session may end before the client has taken the reply
        // to its shell request; what it received still counts.
        (void)client.requestShell();
        std::string seen = client.readUntil("ready\r\n", 5s);
        if (seen.find("ready\r\n") == std::string::npos) {
            seen = client.readUntilClosed(5s);
        }
        return seen;
    }

    TempDir dir_;
    char previousDir_[4096];
};

TEST_F(AccessEndToEnd, EachClientIsDecidedByItsAddressAndRejectedOnesSeeTheirBlockText) {
    writeFile(dir_.file("block.txt"), "Go away.\n");
    writeFile(dir_.file("block-alice.txt"), "Not you,\nalice.\r\n");
    writeBlacklist("# lab network\n\n127.0.0.77/24\n");
    writeWhitelist("# trusted\n127.0.0.5\n::ffff:127.0.0.6\n");
    reloadLists();
    startTelnetHost({{pauseStep(200ms), sendStep("ready\r\n")}});
    startGateway();

    EXPECT_EQ(visit("127.0.0.9", "alice"), "Not you,\r\nalice.\r\n\r\n");
    EXPECT_EQ(visit("127.0.0.9", "bob"), "Go away.\r\n\r\n");
    EXPECT_EQ(visit("127.0.0.5", "carol"), "ready\r\n");
    EXPECT_EQ(visit("127.0.0.6", "dave"), "ready\r\n");
    EXPECT_EQ(visit("127.1.0.1", "erin"), "ready\r\n");
    std::remove(dir_.file("block.txt").c_str());
    EXPECT_EQ(visit("127.0.0.200", "frank"), "Connection blocked.\r\n");

    EXPECT_TRUE(waitForRecord("] 127.0.0.9:"));
    EXPECT_EQ(countRecords("REJECTED ["), 3u);
    EXPECT_EQ(countRecords(" (matched 127.0.0.0/24)"), 3u);
    EXPECT_EQ(countRecords("EXEMPTED ["), 2u);
    EXPECT_EQ(countRecords("] 127.0.0.5:"), 1u);
    EXPECT_EQ(countRecords(" (matched 127.0.0.5/32)"), 1u);
    EXPECT_EQ(countRecords(" (matched 127.0.0.6/32)"), 1u);
    EXPECT_EQ(rejectedTotal.load(), 3u);
    EXPECT_EQ(exemptedTotal.load(), 2u);
}

TEST_F(AccessEndToEnd, WhitelistOnlyRejectsEveryOtherClientOfBothFamilies) {
    writeWhitelist("127.0.0.5\n");
    reloadLists();
    EXPECT_TRUE(waitForRecord("Blacklist: Blacklisting all host by default"));
    startTelnetHost({{pauseStep(200ms), sendStep("ready\r\n")}});
    // Both families on one socket: IPv4 clients arrive as mapped addresses.
    startGateway(2, ":0");

    EXPECT_EQ(visit("127.0.0.9", "ann"), "Connection blocked.\r\n");
    EXPECT_EQ(visit("::1", "ben", "::1"), "Connection blocked.\r\n");
    EXPECT_EQ(visit("127.0.0.5", "cy"), "ready\r\n");

    EXPECT_TRUE(waitForRecord("REJECTED ["));
    EXPECT_EQ(countRecords("] 127.0.0.9:"), 1u);
    EXPECT_EQ(countRecords("::ffff:"), 0u) << "mapped clients are shown as IPv4";
    EXPECT_EQ(countRecords(" (matched 0.0.0.0/0)"), 1u);
    EXPECT_EQ(countRecords("] [::1]:"), 1u);
    EXPECT_EQ(countRecords(" (matched ::/0)"), 1u);
    EXPECT_EQ(countRecords(" (matched 127.0.0.5/32)"), 1u);
}

TEST_F(AccessEndToEnd, BadListsAreReportedAndAFailedReloadKeepsTheListsInForce) {
    writeBlacklist("# one\n# two\n\n# four\n127.0.0.0/33\n");
    reloadLists();
    EXPECT_TRUE(
        waitForRecord("Blacklist rejected: BAD IP OR CIDR BLOCK \"127.0.0.0/33\" ON LINE 5 [" +
                      settings.blacklistFile + "]"));
    startTelnetHost({{pauseStep(200ms), sendStep("ready\r\n")}});
    startGateway();
    EXPECT_EQ(visit("127.0.0.9", "ann"), "ready\r\n") << "no restrictions after a failed load";

    writeBlacklist("127.0.0.9\n");
    reloadLists();
    EXPECT_TRUE(waitForRecord("Blacklist: 1 entry loaded [" + settings.blacklistFile + "]"));
    EXPECT_EQ(visit("127.0.0.9", "ann"), "Connection blocked.\r\n");

    writeBlacklist("127.0.0.10 # lab\n");
    reloadLists();
    EXPECT_TRUE(waitForRecord("BAD IP OR CIDR BLOCK \"127.0.0.10 # lab\" ON LINE 1"));
    EXPECT_EQ(visit("127.0.0.9", "ann"), "Connection blocked.\r\n");
    EXPECT_EQ(visit("127.0.0.10", "ann"), "ready\r\n");
}

}  // namespace
}  // namespace halyx::test
