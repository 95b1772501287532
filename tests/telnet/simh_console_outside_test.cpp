// A real TELNET server nobody here wrote: Debian's SIMH PDP-11 simulator with
// its console on a TELNET port, running a program that echoes the console.
// The simulator negotiates only after about 0.8 s, well after the window, and
// takes one connection, so every session gets a simulator of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "process/settings.hpp"
#include "support/gateway_fixture.hpp"
#include "support/simh_pdp11.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr int sessions = 20;
constexpr int sessionsAtOnce = 4;

class SimhConsole : public GatewayFixture {
protected:
    void SetUp() override {
        if (!SimhPdp11::installed()) {
            GTEST_SKIP() << "Debian's simh package is needed (scripts/install-deps.sh)";
        }
        GatewayFixture::SetUp();
        settings.noLog = true;
        settings.noBanner = true;
    }
};

// One session with its own simulator: the greeting arrives without a single
// command byte, and what the user types comes back, a 255 as one 255.
std::string runOneSession(int port, const std::string& user) {
    SshTestClient client;
    SshClientOptions options;
    options.user = user;
    if (std::string failed = client.connect(port, options); !failed.empty()) {
        return "connect: " + failed;
    }
    if (std::string failed = client.openSession(true, "vt100", 80, 24); !failed.empty()) {
        return "session: " + failed;
    }
    if (std::string failed = client.requestShell(); !failed.empty()) {
        return "shell: " + failed;
    }
    const std::string greeting = SimhPdp11::greeting;
    std::string seen = client.readUntil(greeting, 10s);
    if (seen != greeting) {
        return "greeting: " + seen;
    }
    const std::string typed = "echo \xFF\x80~\r"s;
    if (!client.write(typed)) {
        return "write failed";
    }
    seen = client.readUntil(greeting + typed, 10s);
    if (seen != greeting + typed) {
        return "echo: " + seen;
    }
    client.disconnect();
    return "";
}

TEST_F(SimhConsole, TwentySessionsEachGetTheGreetingAndTheirEchoWithoutCommandBytes) {
    std::vector<std::unique_ptr<SimhPdp11>> simulators;
    for (int i = 0; i < sessions; ++i) {
        std::string error;
        simulators.push_back(SimhPdp11::start(error));
        ASSERT_TRUE(simulators.back()) << error;
        settings.altHosts["pdp" + std::to_string(i)] = simulators.back()->address();
    }
    startGateway();

    std::atomic<int> next{0};
    std::vector<std::string> failures(sessions);
    std::vector<std::jthread> workers;
    for (int w = 0; w < sessionsAtOnce; ++w) {
        workers.emplace_back([&] {
            for (int i = next++; i < sessions; i = next++) {
                failures[i] = runOneSession(port(), "pdp" + std::to_string(i));
            }
        });
    }
    workers.clear();
    for (int i = 0; i < sessions; ++i) {
        EXPECT_EQ(failures[i], "") << "session " << i;
        EXPECT_TRUE(simulators[i]->waitExit(5s)) << "simulator " << i << " still runs";
    }
}

}  // namespace
}  // namespace halyx::test
