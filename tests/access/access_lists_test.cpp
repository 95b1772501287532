// Reloading the lists and the access decision.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "access/access_lists.hpp"
#include "access/network_texts.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "support/log_records.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using test::networkTexts;
using test::TempDir;
using test::writeFile;

// Lists and settings from scratch, log records captured without their stamps.
class AccessListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        publishAccessLists({});
        settings.blacklistFile.clear();
        settings.whitelistFile.clear();
        haveUTF8console = true;
        setLogDestination(LogDestination{});
    }
    void TearDown() override {
        haveUTF8console = false;
        settings.blacklistFile.clear();
        settings.whitelistFile.clear();
    }

    std::vector<std::string> takeRecords() { return records_.take(); }

    std::string blacklist(const std::string& content) {
        settings.blacklistFile = dir_.file("black.txt");
        writeFile(settings.blacklistFile, content);
        return settings.blacklistFile;
    }
    std::string whitelist(const std::string& content) {
        settings.whitelistFile = dir_.file("white.txt");
        writeFile(settings.whitelistFile, content);
        return settings.whitelistFile;
    }

    TempDir dir_;

    test::LogRecords records_;
};

TEST_F(AccessListsTest, ReloadPublishesEachConfiguredListAndLogsItsCount) {
    std::string black = blacklist("# none yet\n\n");
    reloadLists();
    EXPECT_EQ(takeRecords(),
              std::vector<std::string>{"Blacklist: 0 entries loaded [" + black + "]"});
    EXPECT_TRUE(currentAccessLists()->blacklistedNetworks.empty());
    EXPECT_EQ(checkAccess("10.0.0.5:22").kind, AccessVerdictKind::allowed);

    blacklist("10.0.0.0/8\n");
    std::string white = whitelist("10.0.0.5\n10.0.0.6\n");
    reloadLists();
    EXPECT_EQ(takeRecords(), (std::vector<std::string>{
                                 "Blacklist: 1 entry loaded [" + black + "]",
                                 "Whitelist: 2 entries loaded [" + white + "]",
                             }));
    EXPECT_EQ(networkTexts(currentAccessLists()->whitelistedNetworks),
              (std::vector<std::string>{"10.0.0.5/32", "10.0.0.6/32"}));
}

TEST_F(AccessListsTest, WhitelistOnlyBlacklistsEverythingElseAndStaysAtTwoCatchAlls) {
    std::string white = whitelist("192.0.2.7\n2001:db8::7\n");
    for (int reload = 0; reload < 10; ++reload) {
        reloadLists();
    }
    std::vector<std::string> records = takeRecords();
    ASSERT_EQ(records.size(), 20u);
    EXPECT_EQ(records[0], "Whitelist: 2 entries loaded [" + white + "]");
    EXPECT_EQ(records[1], "\U0001F6A8 Blacklist: Blacklisting all host by default\r");
    EXPECT_EQ(networkTexts(currentAccessLists()->blacklistedNetworks),
              (std::vector<std::string>{"0.0.0.0/0", "::/0"}));

    AccessVerdict v4 = checkAccess("198.51.100.1:5000");
    EXPECT_EQ(v4.kind, AccessVerdictKind::rejected);
    EXPECT_EQ(v4.detail, "0.0.0.0/0");
    AccessVerdict v6 = checkAccess("[2001:db8::8]:5000");
    EXPECT_EQ(v6.kind, AccessVerdictKind::rejected);
    EXPECT_EQ(v6.detail, "::/0");
    AccessVerdict listed = checkAccess("[2001:db8::7]:5000");
    EXPECT_EQ(listed.kind, AccessVerdictKind::exempted);
    EXPECT_EQ(listed.detail, "2001:db8::7/128");
}

TEST_F(AccessListsTest, AFailedReloadChangesNeitherList) {
    std::string black = blacklist("10.0.0.0/8\n");
    std::string white = whitelist("10.0.0.5\n");
    reloadLists();
    takeRecords();

    // The blacklist file is gone, the whitelist is valid and changed.
    std::remove(black.c_str());
    whitelist("10.0.0.6\n");
    reloadLists();
    EXPECT_EQ(takeRecords(), std::vector<std::string>{"\U0001F525 Blacklist rejected: open " +
                                                      black + ": No such file or directory"});
    EXPECT_EQ(networkTexts(currentAccessLists()->blacklistedNetworks),
              std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(networkTexts(currentAccessLists()->whitelistedNetworks),
              std::vector<std::string>{"10.0.0.5/32"});

    // Both fail: one line each, the blacklist's first.
    blacklist("10.0.0.0/8\nten\n");
    whitelist("# x\n10.0.0.5/40\n");
    reloadLists();
    EXPECT_EQ(
        takeRecords(),
        (std::vector<std::string>{
            "\U0001F525 Blacklist rejected: BAD IP OR CIDR BLOCK \"ten\" ON LINE 2 [" + black + "]",
            "\U0001F525 Whitelist rejected: BAD IP OR CIDR BLOCK \"10.0.0.5/40\" ON LINE 2 [" +
                white + "]",
        }));
    EXPECT_EQ(checkAccess("10.0.0.5:1").kind, AccessVerdictKind::exempted);
}

TEST_F(AccessListsTest, AWhitelistThatFailsAtTheFirstLoadLeavesEveryoneAllowed) {
    whitelist("not an address\n");
    reloadLists();
    ASSERT_EQ(takeRecords().size(), 1u);
    EXPECT_TRUE(currentAccessLists()->blacklistedNetworks.empty());
    EXPECT_EQ(checkAccess("198.51.100.1:5000").kind, AccessVerdictKind::allowed);
}

TEST_F(AccessListsTest, WithNoListConfiguredReloadDoesNothing) {
    AccessLists lists;
    lists.blacklistedNetworks = {*parseNetwork("10.0.0.0/8")};
    publishAccessLists(lists);
    reloadLists();
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_EQ(currentAccessLists()->blacklistedNetworks.size(), 1u);
}

struct Decision {
    const char* name;
    std::vector<std::string> blacklist;
    std::vector<std::string> whitelist;
    std::string remoteAddress;
    AccessVerdictKind kind;
    std::string detail;
};

TEST_F(AccessListsTest, TheDecisionTakesTheFirstMatchOfEachList) {
    using enum AccessVerdictKind;
    const std::vector<Decision> cases = {
        {"on no list", {}, {}, "10.0.0.5:22", allowed, ""},
        {"host bits cleared entry",
         {"192.168.1.77/24"},
         {},
         "192.168.1.5:22",
         rejected,
         "192.168.1.0/24"},
        {"first of overlapping entries",
         {"10.1.0.0/16", "10.0.0.0/8"},
         {},
         "10.1.2.3:22",
         rejected,
         "10.1.0.0/16"},
        {"whitelist alone allows without exemption",
         {"10.0.0.0/8"},
         {"192.0.2.0/24"},
         "192.0.2.1:22",
         allowed,
         ""},
        {"on both lists: first whitelist match",
         {"10.0.0.0/8"},
         {"10.0.0.0/16", "10.0.0.5"},
         "10.0.0.5:22",
         exempted,
         "10.0.0.0/16"},
        {"mapped entry matches the IPv4 client",
         {"::ffff:10.0.0.5"},
         {},
         "10.0.0.5:22",
         rejected,
         "10.0.0.5/32"},
        {"mapped client counts as IPv4",
         {"10.0.0.0/8"},
         {},
         "[::ffff:10.0.0.5]:22",
         rejected,
         "10.0.0.0/8"},
        {"IPv4 catch-all leaves IPv6 alone", {"0.0.0.0/0"}, {}, "[2001:db8::1]:22", allowed, ""},
        {"IPv6 catch-all leaves IPv4 alone", {"::/0"}, {}, "10.0.0.5:22", allowed, ""},
        {"IPv6 client", {"2001:db8::/32"}, {}, "[2001:db8::1]:22", rejected, "2001:db8::/32"},
        {"address without a port", {"10.0.0.0/8"}, {}, "10.0.0.5", rejected, "10.0.0.0/8"},
        {"bare IPv6 without a port", {"::1"}, {}, "::1", rejected, "::1/128"},
        {"name instead of an address",
         {"0.0.0.0/0"},
         {},
         "gateway.example:22",
         invalidAddress,
         "gateway.example"},
        {"zone suffix", {}, {}, "[fe80::1%eth0]:22", invalidAddress, "fe80::1%eth0"},
        {"no remote address", {}, {}, "", invalidAddress, ""},
    };
    for (const Decision& c : cases) {
        SCOPED_TRACE(c.name);
        AccessLists lists;
        for (const std::string& entry : c.blacklist) {
            lists.blacklistedNetworks.push_back(*parseNetwork(entry));
        }
        for (const std::string& entry : c.whitelist) {
            lists.whitelistedNetworks.push_back(*parseNetwork(entry));
        }
        publishAccessLists(lists);
        AccessVerdict verdict = checkAccess(c.remoteAddress);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.detail, c.detail);
    }
}

}  // namespace
}  // namespace halyx
