// The demo TELNET host as a newcomer meets it through the gateway: our own
// negotiation answers its requests over a real socket, then the shell runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "socket_client.hpp"
#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"
#include "telnet/negotiation.hpp"
#include "telnet/telnet_writer.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string toolPath() {
    return std::string(HALYX_TEST_TOOLS_DIR) + "/telnet_host";
}

ProcessResult runTool(std::vector<std::string> args) {
    ProcessOptions options;
    options.args = std::move(args);
    options.timeout = 20s;
    return runProcess(toolPath(), options);
}

// Connects once the tool has created its socket; the tool starts in the
// background, so this retries for a while.
SocketClient connectWhenReady(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        SocketClient client = SocketClient::unixSocket(path);
        if (client.connected() || std::chrono::steady_clock::now() > deadline) {
            return client;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST(TelnetHostTool, NegotiatesGreetsAndRunsTheShell) {
    TempDir dir;
    std::string socketPath = dir.file("demo.sock");
    ProcessResult result;
    std::jthread tool([&] {
        result = runTool({"--listen", "127.0.0.1:0", "--unix", socketPath, "--once"});
    });

    SocketClient client = connectWhenReady(socketPath);
    ASSERT_TRUE(client.connected());

    std::string shown, log;
    std::vector<std::string> answers;
    NegotiationIO io{[&](std::string_view b) -> Status {
                         answers.emplace_back(b);
                         client.send(b);
                         return {};
                     },
                     [&](std::string_view b) -> Status {
                         shown.append(b);
                         return {};
                     },
                     [&](std::string_view b) -> Status {
                         log.append(b);
                         return {};
                     }};
    NegotiationState state;
    bool nawsActive = false;
    const std::string ttypeAnswer = "\xFF\xFA\x18\x00xterm\xFF\xF0"s;
    while (answers.empty() || answers.back() != ttypeAnswer) {
        std::string chunk = client.readChunk(5s);
        ASSERT_FALSE(chunk.empty()) << log;
        handleNegotiationChunk(state, chunk, io, "xterm", "alice", nawsActive);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"\xFF\xFB\x18", "\xFF\xFB\x1F", "\xFF\xFD\x01",
                                                 "\xFF\xFD\x03", ttypeAnswer}));
    EXPECT_TRUE(nawsActive);
    EXPECT_EQ(shown, "");
    EXPECT_NE(log.find("[RCVD DO TERMINAL TYPE]\r\n[SENT WILL TERMINAL TYPE]\r\n"),
              std::string::npos)
        << log;

    sendNaws(
        [&](std::string_view b) -> Status { return client.send(b) ? Status() : makeError("send"); },
        "a1b2c3", 100, 30);
    EXPECT_TRUE(client.readUntil("Terminal type: xterm, window: 100x30.\r\n", 5s)) << client.seen();
    EXPECT_TRUE(client.readUntil("\r\n> ", 5s));
    client.send(
        "siez\x7f\x7f"
        "ze\r");
    EXPECT_TRUE(client.readUntil("siez\b \b\b \bze\r\nYour window is 100x30.\r\n> ", 5s))
        << client.seen();
    client.send("quit\r\n");
    EXPECT_TRUE(client.readUntil("Goodbye.\r\n", 5s));
    EXPECT_TRUE(client.readUntilClosed(5s));

    tool.join();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("telnet_host listening on 127.0.0.1:")) << result.out;
}

TEST(TelnetHostTool, PlaysAScriptFile) {
    TempDir dir;
    std::string socketPath = dir.file("demo.sock");
    std::string scriptPath = dir.file("script.txt");
    writeFile(scriptPath,
              "# a banner, a request, then wait for the answer\n"
              "send Hello\\r\\n\\0\n"
              "hex FF FD 01\n"
              "expect \\xFF\\xFB\\x01\n"
              "pause 10\n"
              "send bye\\r\\n\n"
              "close\n");
    ProcessResult result;
    std::jthread tool([&] {
        result = runTool(
            {"--listen", "127.0.0.1:0", "--unix", socketPath, "--script", scriptPath, "--once"});
    });
    SocketClient client = connectWhenReady(socketPath);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.readUntil("Hello\r\n\0\xFF\xFD\x01"s, 5s));
    client.send("\xFF\xFB\x01");
    EXPECT_TRUE(client.readUntilClosed(5s));
    EXPECT_EQ(client.seen(),
              "Hello\r\n\0\xFF\xFD\x01"
              "bye\r\n"s);
    tool.join();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// A test that gives up before its session cleans up with SIGTERM: --once
// must not wait for a connection that will never come.
TEST(TelnetHostTool, OnceEndsOnAStopSignalBeforeAnyConnection) {
    RunningProxy tool({"--listen", "127.0.0.1:0", "--once"}, toolPath());
    ASSERT_TRUE(tool.waitFor("telnet_host listening on"));
    ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
    EXPECT_EQ(tool.waitExit(10s), 0);
}

TEST(TelnetHostTool, RejectsABadScriptWithItsLine) {
    TempDir dir;
    std::string scriptPath = dir.file("bad.txt");
    writeFile(scriptPath, "send ok\nhex FF G0\n");
    ProcessResult result = runTool({"--listen", "127.0.0.1:0", "--script", scriptPath});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, "telnet_host: " + scriptPath + ":2: not a hexadecimal byte: G0\n");
}

}  // namespace
}  // namespace halyx::test
