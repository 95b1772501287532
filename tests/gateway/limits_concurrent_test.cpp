// The idle and link-time limits on the fake clock, through real sessions.
#include <gtest/gtest.h>

#include <thread>

#include "gateway/gateway.hpp"
#include "gateway/limits.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "process/lifecycle.hpp"
#include "process/settings.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

class Limits : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        settings.noLog = true;
        settings.noBanner = true;
        useFakeClock();
    }
    void TearDown() override {
        sweeper_.reset();
        GatewayFixture::TearDown();
    }

    void startSweeps(uint64_t idleMax, uint64_t timeMax) {
        sweeper_ = startLimitsSweeper(LimitSettings{idleMax, timeMax});
    }
    // Lets the clock run to the next sweep, and returns once it is done.
    void nextSweep() {
        advanceOnceArmed(limitsSweepInterval);
        ASSERT_TRUE(fakeClock().awaitDeadline(fakeClock().steadyNow() + limitsSweepInterval));
    }
    void sweeps(int count) {
        for (int i = 0; i < count; ++i) {
            nextSweep();
        }
    }

    std::unique_ptr<LimitsSweeper> sweeper_;
};

TEST_F(Limits, ALinkTimePastTheLimitEndsAtTheNextSweepWithItsText) {
    startTelnetHost({{sendStep("ready\r\n")}});
    startGateway();
    startSweeps(0, 60);
    SshTestClient alice;
    login(alice, "alice");
    alice.readUntil("ready\r\n");
    std::string id = sessionIdOf("alice");

    sweeps(6);  // a link time of exactly 60 s is not over the limit
    settleLoops();
    EXPECT_TRUE(alice.sessionConnected());
    EXPECT_EQ(countRecords("TIMEKILL"), 0u);

    nextSweep();
    std::string seen = alice.readUntilClosed(5s);
    EXPECT_EQ(seen, "ready\r\n\r\n\r\nCONNECTION TIMEOUT (link time 1m10s)\r\n\r\n");
    EXPECT_TRUE(waitForRecord("TIMEKILL [" + id + "] alice@127.0.0.1:"));
    EXPECT_TRUE(waitForRecord(" (link time 1m10s)"));
    EXPECT_EQ(timeKillsTotal.load(), 1u);
    EXPECT_EQ(sessionIdOf("alice"), "");
}

TEST_F(Limits, OutputFromTheHostIsActivityAndMonitorsAreExempt) {
    ScriptedTelnetHost& host = startTelnetHost({{sendStep("ready\r\n")}});
    startGateway();
    startSweeps(300, 0);
    SshTestClient alice;
    login(alice, "alice");
    alice.readUntil("ready\r\n");
    SshTestClient watcher;
    login(watcher, shareableUsernameOf("alice"));
    std::string id = sessionIdOf("alice");

    // The host prints every minute; the user types nothing for ten minutes.
    for (int minute = 1; minute <= 10; ++minute) {
        sweeps(6);
        std::string tick = "tick " + std::to_string(minute) + "\r\n";
        ASSERT_TRUE(host.send(0, tick));
        ASSERT_NE(alice.readUntil(tick, 5s).find(tick), std::string::npos);
    }
    settleLoops();
    EXPECT_TRUE(alice.sessionConnected());
    EXPECT_TRUE(watcher.sessionConnected()) << "a monitor idle for ten minutes stays";
    EXPECT_EQ(countRecords("IDLEKILL"), 0u);

    // Then silence: the first sweep past five minutes of it ends the session.
    sweeps(30);
    settleLoops();
    EXPECT_EQ(countRecords("IDLEKILL"), 0u);
    nextSweep();
    std::string seen = alice.readUntilClosed(5s);
    EXPECT_NE(seen.find("tick 10\r\n\r\n\r\nIDLE TIMEOUT (link time 15m10s)\r\n\r\n"),
              std::string::npos)
        << seen;
    EXPECT_TRUE(waitForRecord("IDLEKILL [" + id + "] alice@127.0.0.1:"));
    EXPECT_TRUE(waitForRecord(" (idle 5m10s, link 15m10s)"));
    EXPECT_EQ(idleKillsTotal.load(), 1u);
    EXPECT_EQ(countRecords("IDLEKILL"), 1u);
}

TEST_F(Limits, OverBothLimitsASessionEndsOnceForIdleness) {
    startTelnetHost({{sendStep("ready\r\n")}});
    startGateway();
    // At the fourth sweep, 40 s in, a silent session is over both limits.
    startSweeps(35, 38);
    SshTestClient alice;
    login(alice, "alice");
    alice.readUntil("ready\r\n");
    std::string id = sessionIdOf("alice");

    sweeps(3);
    settleLoops();
    EXPECT_TRUE(alice.sessionConnected());
    nextSweep();
    std::string seen = alice.readUntilClosed(5s);
    EXPECT_EQ(seen, "ready\r\n\r\n\r\nIDLE TIMEOUT (link time 40s)\r\n\r\n");
    EXPECT_TRUE(waitForRecord("IDLEKILL [" + id + "] alice@127.0.0.1:"));
    EXPECT_TRUE(waitForRecord(" (idle 40s, link 40s)"));
    EXPECT_TRUE(waitForLinks(0));
    sweeps(1);
    settleLoops();
    EXPECT_EQ(countRecords("IDLEKILL"), 1u);
    EXPECT_EQ(countRecords("TIMEKILL"), 0u);
    EXPECT_EQ(idleKillsTotal.load(), 1u);
    EXPECT_EQ(timeKillsTotal.load(), 0u);
}

TEST_F(Limits, ALoginWithoutASessionChannelIsEndedWithoutAText) {
    startGateway();
    startSweeps(30, 0);
    SshTestClient bare;
    ASSERT_EQ(bare.connect(port()), "");
    ASSERT_TRUE(waitForRecord("\"ssh\":password"));
    sweeps(3);
    settleLoops();
    EXPECT_TRUE(bare.sessionConnected());
    nextSweep();
    EXPECT_TRUE(waitForRecord("IDLEKILL ["));
    EXPECT_TRUE(waitForRecord(" (idle 40s, link 40s)"));
    EXPECT_TRUE(waitForLinks(0));
    EXPECT_EQ(countRecords("IDLEKILL"), 1u);
    EXPECT_EQ(countRecords("HANDSHAKE FAILED"), 0u);
}

TEST_F(Limits, AClientThatStoppedReadingHoldsUpNeitherTheSweepNorTheOthers) {
    startTelnetHost({{sendStep("ready\r\n" + std::string(4 << 20, 'x'))}});
    startGateway();
    startSweeps(0, 30);
    SshTestClient stalled;
    login(stalled, "stalled");
    SshTestClient reader;
    login(reader, "reader");
    reader.readAtLeast(1 << 20, 10s);
    std::this_thread::sleep_for(200ms);  // the stalled side's window and queue fill

    sweeps(3);
    auto before = std::chrono::steady_clock::now();
    nextSweep();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the sweep waited for a client";
    EXPECT_TRUE(waitForRecord("TIMEKILL", 5s));
    EXPECT_EQ(countRecords("TIMEKILL"), 2u);
    std::string seen = reader.readUntil("CONNECTION TIMEOUT (link time 40s)", 10s);
    EXPECT_NE(seen.find("\r\n\r\nCONNECTION TIMEOUT (link time 40s)\r\n\r\n"), std::string::npos);
    // The reader's connection closes once its text has gone; the stalled one
    // only when its close-after-flush bound has passed.
    EXPECT_TRUE(waitForLinks(1));
    settleLoops();
    EXPECT_EQ(SshLink::liveCount(), 1u);
    fakeClock().advance(2s);
    EXPECT_TRUE(waitForLinks(0));
}

TEST_F(Limits, NoSweepWithoutLimitsNorAfterTheShutdownSignal) {
    EXPECT_EQ(startLimitsSweeper(LimitSettings{0, 0}), nullptr);
    startTelnetHost({{sendStep("ready\r\n")}});
    startGateway();
    startSweeps(0, 5);
    SshTestClient alice;
    login(alice, "alice");
    alice.readUntil("ready\r\n");
    shutdownSignal.fire();
    advanceOnceArmed(limitsSweepInterval);
    EXPECT_TRUE(sweeper_->waitEnded(5s)) << "the sweeps end at the shutdown signal";
    settleLoops();
    EXPECT_TRUE(alice.sessionConnected());
    EXPECT_EQ(countRecords("TIMEKILL"), 0u);
}

}  // namespace
}  // namespace halyx::test
