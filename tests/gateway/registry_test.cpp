#include "gateway/registry/registry.hpp"

#include <gtest/gtest.h>

#include "stats/counters.hpp"
#include "support/text_match.hpp"

namespace halyx {
namespace {

ConnectionPtr makeRecord(const std::string& id, const std::string& user, const std::string& share) {
    auto record = std::make_shared<Connection>();
    record->ID = id;
    record->userName = user;
    record->shareableUsername = share;
    record->cancelCtx = std::make_shared<CancelToken>();
    return record;
}

class Registry : public ::testing::Test {
protected:
    void TearDown() override {
        std::lock_guard lock(connectionsMutex);
        connections.clear();
        shareableUsernames.clear();
    }
};

TEST_F(Registry, IdentityTextsFromTheirBytes) {
    const unsigned char idBytes[3] = {0x0a, 0xff, 0x31};
    EXPECT_EQ(sessionIdFromBytes(idBytes), "0aff31");
    unsigned char shareBytes[20];
    for (int i = 0; i < 20; ++i) {
        shareBytes[i] = static_cast<unsigned char>(i * 13);  // 0, 13, 26, 39 (= 29 + 10), ...
    }
    shareBytes[19] = 255;  // reduced modulo 29 with no redraw: position 23
    std::string share = shareableUsernameFromBytes(shareBytes);
    EXPECT_EQ(share.size(), 21u);
    EXPECT_EQ(share.substr(0, 5), "_cCYx");
    EXPECT_EQ(share.back(), 'S');
}

TEST_F(Registry, GeneratedIdentitiesHaveTheirShapes) {
    const std::string id = "[0-9a-f]{6}";
    const std::string share = "_[cdhkmnprswxyzCDFGJKMNPRSTXY57]{20}";
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(test::fullMatch(newSessionID(), id));
        EXPECT_TRUE(test::fullMatch(newShareableUsername(), share));
    }
}

TEST_F(Registry, RegistrationAttachesMonitorsSetsInvalidShareAndRaisesThePeak) {
    resetCountersForTest();
    lifetimePeakUsersTotal.store(2);
    ConnectionPtr watched = makeRecord("aaaaaa", "alice", "_" + std::string(20, 'c'));
    EXPECT_EQ(registerConnection(watched), nullptr);
    ConnectionPtr monitor =
        makeRecord("bbbbbb", watched->shareableUsername, "_" + std::string(20, 'd'));
    EXPECT_EQ(registerConnection(monitor), watched);
    EXPECT_TRUE(monitor->monitoring);
    EXPECT_EQ(watched->totalMonitors.load(), 1u);
    EXPECT_TRUE(watched->wasMonitored);
    ConnectionPtr stranger =
        makeRecord("cccccc", "_" + std::string(20, 'x'), "_" + std::string(20, 'h'));
    registerConnection(stranger);
    EXPECT_TRUE(stranger->invalidShare);
    EXPECT_FALSE(stranger->monitoring);
    ConnectionPtr shortName = makeRecord("dddddd", "_abc", "_" + std::string(20, 'k'));
    registerConnection(shortName);
    EXPECT_FALSE(shortName->invalidShare);
    EXPECT_EQ(peakUsersTotal.load(), 4u);
    EXPECT_EQ(lifetimePeakUsersTotal.load(), 4u);
}

TEST_F(Registry, RemovalKeepsTheIndexesInStepAndTheRecordReadable) {
    ConnectionPtr watched = makeRecord("aaaaaa", "alice", "_" + std::string(20, 'c'));
    registerConnection(watched);
    ConnectionPtr monitor =
        makeRecord("bbbbbb", watched->shareableUsername, "_" + std::string(20, 'd'));
    registerConnection(monitor);
    {
        std::lock_guard lock(connectionsMutex);
        EXPECT_TRUE(removeConnectionLocked("aaaaaa"));
        EXPECT_FALSE(removeConnectionLocked("aaaaaa"));
        EXPECT_EQ(shareableUsernames.count(watched->shareableUsername), 0u);
        EXPECT_EQ(watched->monitors.size(), 1u) << "the watched record still lists its monitor";
        EXPECT_TRUE(removeConnectionLocked("bbbbbb"));
        EXPECT_TRUE(watched->monitors.empty());
    }
    // A monitor still holds the removed record and can wait on its token.
    monitor->monitoredConnection->cancelFunc();
    EXPECT_TRUE(monitor->monitoredConnection->cancelCtx->cancelled());
    // A new connection with the old share name is no monitor now.
    ConnectionPtr late =
        makeRecord("eeeeee", watched->shareableUsername, "_" + std::string(20, 'm'));
    EXPECT_EQ(registerConnection(late), nullptr);
    EXPECT_TRUE(late->invalidShare);
}

}  // namespace
}  // namespace halyx
