// The gateway binary under a fault: a healthy session beside the faulty one,
// with the session logs (uncompressed unless a test says otherwise) and the
// log lines at hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {

// The 29-byte notice of a kill or an immediate shutdown.
inline const std::string terminationNotice = "\r\n\r\nCONNECTION TERMINATED\r\n\r\n";

// A session log cut into its parts.
struct SessionLogParts {
    bool complete = false;  // it begins with "Session start" and ends with "Session end"
    std::string header;     // up to the sharing username's line
    std::string body;       // the session's bytes, both ways, in the order handled
    std::string endLine;    // " Session end (link time ...)\r\n" without its stamp
};
SessionLogParts splitSessionLog(const std::string& log);

// Bytes of a flood that tell where they are: every run of 16 is the offset of
// its first byte in hexadecimal, padded with dots, so any cut is seen.
std::string floodBytes(size_t size);

class FaultFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // The default target: greets each session with "ready\r\n" and echoes
    // everything it gets.
    ScriptedTelnetHost& echoHost() { return *echoHost_; }
    // A host of the test's own, for an --alt-host route.
    ScriptedTelnetHost& startHost(std::vector<Script> scripts);

    // Starts the binary in front of the echo host, with uncompressed logs in
    // logDir(), and the extra options; returns once it listens.
    void startProxy(std::vector<std::string> extra = {});
    // The arguments startProxy uses, for starts of the test's own.
    std::vector<std::string> proxyArgs(std::vector<std::string> extra = {}) const;
    std::string logDir() const { return dir_.file("log"); }
    // Where the test reads the log directory: logDir() itself unless the
    // gateway sees another file system there (set logView_).
    std::string logView() const { return logView_.empty() ? logDir() : logView_; }

    // Logs in with a pty and a shell; with greeting, reads until it arrives.
    std::unique_ptr<SshTestClient> login(const std::string& user,
                                         const std::string& greeting = "ready\r\n",
                                         const std::string& host = "127.0.0.1");
    // Types the token and reads until the host has echoed it.
    static bool echoes(SshTestClient& client, const std::string& token);

    // The session ID of the user's last login, from its VALIDATE line
    // (waited for when it has not been read yet).
    std::string idOf(const std::string& user) const;
    // The session log of that session (its only one), read from disk.
    std::string sessionLog(const std::string& id) const;
    // Waits until the session's log is complete on disk.
    SessionLogParts finishedLog(const std::string& id,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Every file under the log directory.
    std::vector<std::string> logFiles() const;

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ScriptedTelnetHost> echoHost_;
    std::vector<std::unique_ptr<ScriptedTelnetHost>> hosts_;
    std::unique_ptr<RunningProxy> proxy_;
    std::string logView_;
};

}  // namespace halyx::test
