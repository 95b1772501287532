// An in-process gateway on a loopback port, with the log records captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "process/fake_clock.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {

class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the gateway (call after adjusting settings in the test), listening
    // on the address (":0" listens on both families).
    void startGateway(size_t loops = 2, const std::string& address = "127.0.0.1:0");
    int port() const { return port_; }

    // Log records so far, and waiting for one that contains needle.
    std::vector<std::string> records();
    bool waitForRecord(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    size_t countRecords(const std::string& needle);
    // Waits (in real time, up to timeout) until done() holds; true when it does.
    static bool waitUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Descriptors open in this process.
    static size_t openDescriptors();

    // A scripted TELNET host, made the default target; it lives as long as the test.
    ScriptedTelnetHost& startTelnetHost(std::vector<Script> scripts = {{}},
                                        std::string unixPath = "");
    // Logs in as user with a password, an 80x24 xterm pty and a shell.
    void login(SshTestClient& client, const std::string& user = "alice");
    void login(SshTestClient& client, SshClientOptions options);

    // Session logs go here unless a test chooses otherwise.
    std::string logDirectory() const;

    // The session ID and the shareable username of the registered connection
    // of that SSH user (empty when there is none).
    std::string sessionIdOf(const std::string& user);
    std::string shareableUsernameOf(const std::string& user);
    // Waits until at most that many SSH connections are alive in the gateway.
    bool waitForLinks(size_t most, std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Puts the whole process on a fake clock until the gateway has stopped
    // (call before startGateway, so that every timer runs on it).
    FakeClock& useFakeClock();
    FakeClock& fakeClock() { return *fakeClock_; }
    // Waits until a timer for exactly now + delay has been armed, then moves
    // the fake clock on by delay.
    void advanceOnceArmed(std::chrono::nanoseconds delay);
    // Returns once every gateway loop has finished its turn and one more.
    void settleLoops();

private:
    int port_ = 0;
    std::string logDir_;
    std::vector<std::unique_ptr<ScriptedTelnetHost>> hosts_;
    bool started_ = false;
    std::unique_ptr<FakeClock> fakeClock_;
};

}  // namespace halyx::test
