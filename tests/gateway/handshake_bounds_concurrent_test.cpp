// Connections that never log in: 1,500 real sockets stall at three points of
// the handshake; the bound on waiting connections and the login grace time
// end them, and a real user logs in meanwhile.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/ssh/pending_handshakes.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "process/settings.hpp"
#include "runtime/unique_fd.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t silentStalls = 700;   // connect, then nothing
constexpr size_t versionStalls = 700;  // the version line, then nothing
constexpr size_t kexStalls = 100;      // the key exchange, then nothing
constexpr size_t allStalls = silentStalls + versionStalls + kexStalls;

UniqueFd connectTo(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A libssh client that has finished the key exchange and says no more.
struct KexStall {
    ssh_session session = ssh_new();
    ~KexStall() { ssh_free(session); }
    bool connect(int port) {
        ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(session, SSH_OPTIONS_PORT, &port);
        bool no = false;
        ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
        return ssh_connect(session) == SSH_OK;
    }
};

class HandshakeBounds : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        settings.noLog = true;
        settings.noBanner = true;
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        // Each stall holds one descriptor here and one in the gateway.
        ASSERT_GE(files.rlim_cur, 2 * allStalls + 512) << "the open-file limit is too small";
    }
};

TEST_F(HandshakeBounds, StalledHandshakesStayUnderTheBoundARealUserGetsInAndTheGraceTimeEndsThem) {
    startTelnetHost({{pauseStep(200ms), sendStep("ready\r\n")}});
    useFakeClock();
    startGateway();
    size_t baseline = openDescriptors();

    // Raw stalls before and after the key-exchange ones: the oldest pushed out
    // are raw ones of both kinds; every kind is still there when the grace
    // time runs out.
    std::vector<UniqueFd> sockets;
    size_t peak = 0;
    auto stallRaw = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            sockets.push_back(connectTo(port()));
            if (i % 2 == 0) {
                const char version[] = "SSH-2.0-Stalling_1.0\r\n";
                ASSERT_EQ(write(sockets.back().get(), version, sizeof version - 1),
                          static_cast<ssize_t>(sizeof version - 1));
            }
            peak = std::max(peak, pendingHandshakes().size());
        }
    };
    stallRaw((silentStalls + versionStalls) / 2);
    // A key exchange waits for network round trips: ten at a time.
    std::vector<std::unique_ptr<KexStall>> kexClients(kexStalls);
    std::vector<std::thread> exchanging;
    std::atomic<size_t> exchanged{0};
    for (size_t t = 0; t < 10; ++t) {
        exchanging.emplace_back([&, t] {
            for (size_t i = t; i < kexStalls; i += 10) {
                kexClients[i] = std::make_unique<KexStall>();
                if (kexClients[i]->connect(port())) {
                    exchanged.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : exchanging) {
        thread.join();
    }
    ASSERT_EQ(exchanged.load(), kexStalls);
    stallRaw((silentStalls + versionStalls) / 2);
    size_t clientSide = sockets.size() + kexClients.size();
    ASSERT_EQ(clientSide, allStalls);
    // Every stall accepted, and the oldest pushed out by then closed.
    ASSERT_TRUE(waitUntil([] { return sshConnectionsTotal.load() == allStalls; }, 20s))
        << sshConnectionsTotal.load();
    ASSERT_TRUE(waitForLinks(maxPendingHandshakes, 20s)) << SshLink::liveCount();
    EXPECT_LE(peak, maxPendingHandshakes);
    EXPECT_EQ(openDescriptors() - baseline - clientSide, maxPendingHandshakes);
    EXPECT_EQ(sshHandshakeFailedTotal.load(), allStalls - maxPendingHandshakes);
    EXPECT_EQ(countRecords("HANDSHAKE FAILED: closed as the oldest of 1024 connections waiting "
                           "to log in"),
              allStalls - maxPendingHandshakes);

    // A real user logs in among them (pushing the oldest out) and no longer
    // counts as waiting once the session channel is open.
    SshTestClient user;
    login(user, "alice");
    EXPECT_NE(user.readUntil("ready\r\n", 10s).find("ready\r\n"), std::string::npos);
    EXPECT_EQ(pendingHandshakes().size(), maxPendingHandshakes - 1);
    EXPECT_EQ(sshHandshakeFailedTotal.load(), allStalls - maxPendingHandshakes + 1);

    // The grace time ends every stall still waiting; the user's session stays.
    advanceOnceArmed(loginGraceTime);
    ASSERT_TRUE(waitForLinks(1, 20s)) << SshLink::liveCount();
    EXPECT_EQ(sshHandshakeFailedTotal.load(), allStalls);
    EXPECT_EQ(countRecords("HANDSHAKE FAILED: login grace time of 2m0s ran out before a session "
                           "channel was opened"),
              maxPendingHandshakes - 1);
    EXPECT_EQ(pendingHandshakes().size(), 0u);
    ASSERT_TRUE(user.write("still here\r"));
    settleLoops();
    EXPECT_TRUE(user.sessionConnected());
    EXPECT_FALSE(user.channelClosed());

    // Once everybody has gone, the gateway's descriptors are back at their baseline.
    sockets.clear();
    kexClients.clear();
    user.disconnect();
    EXPECT_TRUE(waitForLinks(0, 10s));
    settleLoops();
    fakeClock().advance(2s);  // a lingering close ends at the latest now
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= baseline; }, 10s))
        << openDescriptors() << " descriptors, " << baseline << " at the start";
}

}  // namespace
}  // namespace halyx::test
