// The SSH front end against libssh's client, in process.
#include <gtest/gtest.h>

#include "gateway/registry/registry.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/process_runner.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

class FrontEnd : public GatewayFixture {};

TEST_F(FrontEnd, PasswordLoginRegistersAndLogsInitiateAndValidate) {
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ASSERT_EQ(client.openSession(), "");
    ASSERT_EQ(client.requestShell(), "");
    ASSERT_TRUE(waitForRecord("\"ssh\":password"));
    EXPECT_EQ(countRecords("INITIATE ["), 1u);
    {
        std::lock_guard lock(connectionsMutex);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections.begin()->second->userName, "alice");
    }
    client.disconnect();
    ASSERT_TRUE(waitForRecord("TEARDOWN ["));
    EXPECT_EQ(sshConnectionsTotal.load(), 1u);
}

}  // namespace
}  // namespace halyx::test

namespace halyx::test {
namespace {

std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

TEST_F(FrontEnd, KeyboardInteractiveIsAcceptedWithoutAPrompt) {
    startGateway();
    SshTestClient client;
    SshClientOptions options;
    options.keyboardInteractive = true;
    options.user = "bob";
    ASSERT_EQ(client.connect(port(), options), "");
    ASSERT_TRUE(waitForRecord("bob@127.0.0.1:"));
    EXPECT_TRUE(waitForRecord("\"ssh\":keyboard-interactive"));
}

TEST_F(FrontEnd, OfferedKeysAreRecordedWithOpenSshFingerprintsThenRefused) {
    TempDir dir;
    startGateway();
    std::vector<std::string> keys = {dir.file("k1"), dir.file("k2")};
    runCommand("ssh-keygen -q -t ed25519 -N '' -f " + keys[0]);
    runCommand("ssh-keygen -q -t rsa -b 2048 -N '' -f " + keys[1]);
    SshTestClient client;
    SshClientOptions options;
    options.publicKeyFiles = keys;
    ASSERT_EQ(client.connect(port(), options), "");
    ASSERT_TRUE(waitForRecord("\"ssh\":password"));
    std::vector<std::string> validate;
    for (const std::string& record : records()) {
        if (record.find("VALIDATE [") != std::string::npos) {
            validate.push_back(record);
        }
    }
    ASSERT_EQ(validate.size(), 3u);
    const char* types[] = {"\"ssh-ed25519\":", "\"ssh-rsa\":"};
    for (int i = 0; i < 2; ++i) {
        // ssh-keygen -lf prints "<bits> SHA256:<b64> <comment> (<TYPE>)".
        std::string listing = runCommand("ssh-keygen -lf " + keys[i] + ".pub");
        std::string fingerprint = listing.substr(listing.find("SHA256:"));
        fingerprint = fingerprint.substr(0, fingerprint.find(' '));
        EXPECT_NE(validate[i].find(std::string(types[i]) + fingerprint), std::string::npos)
            << validate[i];
        EXPECT_NE(validate[i].find("alice@127.0.0.1:"), std::string::npos);
    }
    EXPECT_NE(validate[2].find("\"ssh\":password"), std::string::npos);
}

TEST_F(FrontEnd, SilentSessionChannelEndsAfterTwoSeconds) {
    FakeClock& clock = useFakeClock();
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ASSERT_EQ(client.openSession(false), "");
    ASSERT_TRUE(clock.awaitDeadline(clock.steadyNow() + 2s)) << "the wait is 2 s from the channel";
    clock.advance(2s - 1ns);
    settleLoops();
    EXPECT_EQ(countRecords("Timeout waiting for session request"), 0u);
    EXPECT_EQ(sshRequestTimeoutTotal.load(), 0u);
    clock.advance(1ns);
    ASSERT_TRUE(waitForRecord("(Timeout waiting for session request)", 5s));
    EXPECT_EQ(sshRequestTimeoutTotal.load(), 1u);
    ASSERT_TRUE(waitForRecord("TEARDOWN [", 5s));
}

TEST_F(FrontEnd, ExecAndSftpEndTheWholeConnection) {
    struct Case {
        bool sftp;
        const char* line;
        Counter* counter;
    } cases[] = {
        {false, "(Illegal request: exec)", &sshExecRejectedTotal},
        {true, "(Illegal request: SFTP)", &sshIllegalSubsystemTotal},
    };
    startGateway();
    for (const Case& c : cases) {
        SshTestClient client;
        ASSERT_EQ(client.connect(port()), "");
        ASSERT_EQ(client.openSession(false), "");
        std::string refused = c.sftp ? client.requestSubsystem("sftp") : client.requestExec("ls");
        EXPECT_NE(refused, "") << "the request must fail";
        ASSERT_TRUE(waitForRecord(c.line));
        EXPECT_EQ(c.counter->load(), 1u);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (client.sessionConnected() && std::chrono::steady_clock::now() < deadline) {
            ssh_channel_poll_timeout(client.channel(), 100, 0);
        }
        EXPECT_FALSE(client.sessionConnected());
    }
    EXPECT_EQ(countRecords("REJECTED ["), 2u);
}

TEST_F(FrontEnd, ForwardsAreRefusedWhileTheSessionWorks) {
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ssh_channel forward = ssh_channel_new(client.session());
    EXPECT_NE(ssh_channel_open_forward(forward, "127.0.0.1", 22, "127.0.0.1", 5555), SSH_OK);
    ssh_channel_free(forward);
    int boundPort = 0;
    EXPECT_NE(ssh_channel_listen_forward(client.session(), "127.0.0.1", 0, &boundPort), SSH_OK);
    ASSERT_EQ(client.openSession(), "");
    ASSERT_EQ(client.requestShell(), "");
    EXPECT_TRUE(client.sessionConnected());
    std::lock_guard lock(connectionsMutex);
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(FrontEnd, ShareableUsernameMakesAMonitorAndAShapeAloneIsAnInvalidShare) {
    startGateway();
    SshTestClient watched;
    ASSERT_EQ(watched.connect(port()), "");
    ASSERT_TRUE(waitForRecord("\"ssh\":password"));
    std::string share;
    {
        std::lock_guard lock(connectionsMutex);
        share = connections.begin()->second->shareableUsername;
    }
    SshTestClient monitor;
    SshClientOptions asMonitor;
    asMonitor.user = share;
    ASSERT_EQ(monitor.connect(port(), asMonitor), "");
    SshTestClient stranger;
    SshClientOptions asStranger;
    asStranger.user = "_" + std::string(20, 'c');
    ASSERT_EQ(stranger.connect(port(), asStranger), "");
    ASSERT_TRUE(waitForRecord(asStranger.user + "@"));
    std::lock_guard lock(connectionsMutex);
    ASSERT_EQ(connections.size(), 3u);
    for (auto& [id, record] : connections) {
        if (record->userName == share) {
            EXPECT_TRUE(record->monitoring);
            EXPECT_EQ(record->monitoredConnection->totalMonitors.load(), 1u);
            EXPECT_TRUE(record->monitoredConnection->wasMonitored);
        } else if (record->userName == asStranger.user) {
            EXPECT_TRUE(record->invalidShare);
            EXPECT_FALSE(record->monitoring);
        }
    }
    EXPECT_EQ(peakUsersTotal.load(), 3u);
}

TEST_F(FrontEnd, ClientTextReachesTheConsoleWithControlBytesEscaped) {
    startGateway();
    SshTestClient client;
    SshClientOptions options;
    options.user = "mallory\x1b[2J\r\nfake line";
    ASSERT_EQ(client.connect(port(), options), "");
    ASSERT_TRUE(waitForRecord("\"ssh\":password"));
    for (const std::string& record : records()) {
        EXPECT_EQ(record.find('\x1b'), std::string::npos) << record;
        EXPECT_EQ(record.find('\r'), std::string::npos) << record;
    }
    EXPECT_TRUE(waitForRecord("mallory\\x1b[2J\\x0d\\x0afake line@127.0.0.1:"));
    std::lock_guard lock(connectionsMutex);
    EXPECT_EQ(connections.begin()->second->userName, options.user)
        << "the record keeps the raw name";
}

TEST_F(FrontEnd, OtherRequestsFailAndTheSessionStillStarts) {
    useFakeClock();
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ASSERT_EQ(client.openSession(), "");
    EXPECT_NE(ssh_channel_request_env(client.channel(), "LANG", "C"), SSH_OK);
    EXPECT_NE(client.requestSubsystem("not-sftp"), "");
    ASSERT_EQ(client.requestShell(), "");
    EXPECT_EQ(client.requestShell(), "") << "a second shell request is answered with success";
    advanceOnceArmed(2s);
    settleLoops();
    EXPECT_EQ(countRecords("Timeout waiting for session request"), 0u);
    EXPECT_TRUE(client.sessionConnected());
}

}  // namespace
}  // namespace halyx::test
