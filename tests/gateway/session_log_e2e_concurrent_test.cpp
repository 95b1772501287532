// Session logs written by real sessions, and compression that never holds a session up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "gateway/registry/registry.hpp"
#include "logging/log_file.hpp"
#include "logging/logging_wg.hpp"
#include "logging/session_log.hpp"
#include "logging/session_log_writer.hpp"
#include "process/settings.hpp"
#include "runtime/worker_pool.hpp"
#include "support/gateway_fixture.hpp"
#include "support/process_runner.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"
#include "support/text_match.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

// A host connection that sends back whatever it receives.
ConnectionHandler echoingHandler() {
    ConnectionHandler handler;
    handler.onData = [](std::string_view received, HostActions& actions) {
        actions.send = std::string(received);
    };
    return handler;
}

class SessionLogEndToEnd : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        settings.noLog = false;
        settings.noBanner = true;
        settings.noCompress = false;
        settings.compressAlgo = "gzip";
        settings.compressLevel = "normal";
    }

    std::vector<fs::path> filesUnder(const std::string& root) {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (auto& entry : fs::recursive_directory_iterator(root, ignored)) {
            if (entry.is_regular_file()) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
};

TEST_F(SessionLogEndToEnd, TheLogHoldsTheWholeSessionInOrderAtItsDatedPath) {
    TempDir keys;
    runProcess("/usr/bin/ssh-keygen", [&] {
        ProcessOptions o;
        o.args = {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("id")};
        return o;
    }());
    settings.keymapByDefault = true;
    ScriptedTelnetHost& host = startTelnetHost(
        {{sendStep("\xFF\xFD\x01"s + "hi\0there"s), pauseStep(500ms), sendStep("A\0B"s),
          expectStep("\x10"s), expectStep("\xFF\xF6"s), sendStep("bye"), closeStep()}});
    startGateway();
    SshTestClient client;
    SshClientOptions options;
    options.publicKeyFiles = {keys.file("id")};
    ASSERT_EQ(client.connect(port(), options), "");
    ASSERT_EQ(client.openSession(true, "xterm", 80, 24), "");
    ASSERT_EQ(client.requestShell(), "");
    client.readUntil("AB");
    ASSERT_TRUE(client.write("\x1b[A"));  // the keymap sends Control-P instead
    ASSERT_TRUE(host.waitForReceived(0, "\x10"s, 5s));
    ASSERT_TRUE(
        client.write("\x1D"
                     "a"));  // the menu sends AYT
    client.readUntilClosed(5s);
    client.disconnect();
    ASSERT_TRUE(waitForRecord("TEARDOWN ["));
    waitGroupWait(loggingWg);

    std::vector<fs::path> logs = filesUnder(logDirectory());
    ASSERT_EQ(logs.size(), 1u);
    std::string id;
    {
        std::vector<std::string> match;
        std::string name = logs[0].filename().string();
        ASSERT_TRUE(fullMatch(name, "([0-9]{6})_([0-9a-f]{6})_1\\.log\\.gz", &match)) << name;
        id = match[2];
    }
    std::string relative = fs::relative(logs[0], logDirectory()).string();
    EXPECT_TRUE(fullMatch(relative, "[0-9]{4}/[0-9]{2}/[0-9]{2}/127_0_0_1/.*")) << relative;
    ProcessOptions gunzip;
    gunzip.args = {"-dc", logs[0].string()};
    std::string log = runProcess("/bin/gzip", gunzip).out;

    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    std::string pattern = "^" + stamp + " Session start\r\n" + stamp + " VALIDATE \\[" + id +
                          "\\] alice@127\\.0\\.0\\.1:[0-9]+ \"ssh-ed25519\":SHA256:[^\r]+\r\n" +
                          stamp + " VALIDATE \\[" + id +
                          "\\] alice@127\\.0\\.0\\.1:[0-9]+ \"ssh\":password\r\n" + stamp +
                          " Target: 127\\.0\\.0\\.1:[0-9]+\r\n" + stamp +
                          " Connection sharing username: '_[A-Za-z57]{20}'\r\n" +
                          "\\[RCVD DO ECHO\\]\r\n\\[SENT WILL ECHO\\]\r\n";
    size_t headEnd = 0;
    ASSERT_TRUE(partialMatch(log, pattern, nullptr, &headEnd)) << log;
    std::string rest = log.substr(headEnd);
    // The host's bytes with their 0x00, the keymap's replacement, the menu's AYT, the end line.
    std::string body = rest.substr(0, rest.find(" Session end") - 19);
    EXPECT_EQ(body,
              "hi\0thereA\0B\x10\xFF\xF6"
              "bye"s);
    EXPECT_TRUE(partialMatch(rest, stamp + " Session end \\(link time [0-9]+s\\)\r\n$")) << rest;
}

// Files of this process take at most `bytes` from now on, for the test's
// scope: a write past the limit fails with EFBIG (the signal it would raise is
// ignored meanwhile).
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() { lift(); }
    void lift() {
        if (!lifted) {
            ::setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previousHandler);
            lifted = true;
        }
    }
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
    bool lifted = false;
};

// A log that takes no more reports each failed write once, with its own text:
// the host's bytes as the session's log, the trace lines of a command the
// host sends after the window as the negotiation's, as in the window.
TEST_F(SessionLogEndToEnd, FailedLogWritesAreReportedOnceEachWithTheirOwnTexts) {
    ScriptedTelnetHost& host = startTelnetHost(
        {{sendStep("\xFF\xFD\x01"s), expectStep("go"),
          sendStep(std::string(4096, 'x') + "\xFF\xFD\x05"s), expectStep("\xFF\xFC\x05"s)}});
    startGateway();
    SshTestClient client;
    login(client);
    // The window's trace lines are written first.
    std::string logPath;
    ASSERT_TRUE(waitUntil([&] {
        for (const fs::path& path : filesUnder(logDirectory())) {
            if (readFile(path.string()).ends_with("[SENT WILL ECHO]\r\n")) {
                logPath = path.string();
            }
        }
        return !logPath.empty();
    }));
    FileSizeLimit limit(fs::file_size(logPath) + 2);
    ASSERT_TRUE(client.write("go"));
    ASSERT_TRUE(host.waitForScriptDone(0, 5s)) << host.received(0);
    const std::string id = sessionIdOf("alice");
    const std::string traceFailure =
        "Error writing TELNET negotiation message to log: File too large";
    ASSERT_TRUE(waitUntil([&] { return countRecords(traceFailure) == 2; }));
    limit.lift();
    EXPECT_GE(countRecords("Error writing to log for " + id + ": File too large"), 1u);
    settleLoops();
    EXPECT_EQ(countRecords(traceFailure), 2u) << "[RCVD DO STATUS] and [SENT WONT STATUS]";
    EXPECT_EQ(readFile(logPath).substr(fs::file_size(logPath) - 4), "\r\ngo")
        << "the user's bytes fitted, nothing after them";
}

// Keeps the session log writer from writing for the test's scope.
struct HeldLogWriter {
    HeldLogWriter() { setSessionLogWriterGate(false); }
    ~HeldLogWriter() { release(); }
    void release() { setSessionLogWriterGate(true); }
};

// Reads until nothing more arrives for a second; returns how much arrived in all.
size_t readUntilQuiet(SshTestClient& client) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    size_t seen = client.received().size();
    while (std::chrono::steady_clock::now() < deadline) {
        client.readFor(1s);
        if (client.received().size() == seen) {
            break;
        }
        seen = client.received().size();
    }
    return seen;
}

TEST_F(SessionLogEndToEnd, AHeldLogWriterPausesOnlyItsOwnSessionAndLosesNoByte) {
    std::string bulk(4 << 20, ' ');
    for (size_t i = 0; i < bulk.size(); ++i) {
        bulk[i] = static_cast<char>('!' + i * 31 % 94);
    }
    // Connection 0 pours out bulk data; connection 1 echoes.
    ScriptedHostOptions options;
    options.scripts = {{sendStep(bulk), expectStep("done", 60s), closeStep()}, {}};
    options.handlerFor = [](size_t connection) {
        return connection == 1 ? echoingHandler() : ConnectionHandler{};
    };
    Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
    ASSERT_TRUE(host.ok());
    settings.telnetHostPort = host.value()->address();
    HeldLogWriter held;
    startGateway(1);  // one loop: both sessions share it

    SshTestClient pouring;
    login(pouring);
    // The host's reads stop once the log's queue is past its bound: what reached
    // the user is what was read, the log's header lines aside.
    pouring.readAtLeast(sessionLogQueueBound - 1024, 30s);
    size_t read = readUntilQuiet(pouring);
    EXPECT_GE(read, sessionLogQueueBound - 1024);
    EXPECT_LE(read, sessionLogQueueBound + 64 * 1024);

    SshTestClient typing;
    login(typing);
    ASSERT_TRUE(typing.write("x"));
    EXPECT_NE(typing.readUntil("x", 5s).find('x'), std::string::npos)
        << "another session's echo waits for nobody's log";
    EXPECT_EQ(readUntilQuiet(pouring), read) << "still paused";

    held.release();
    ASSERT_GE(pouring.readAtLeast(bulk.size(), 60s).size(), bulk.size());
    std::vector<fs::path> logs;
    std::string logged;
    for (int i = 0; i < 600 && logged.size() < bulk.size(); ++i) {
        std::this_thread::sleep_for(50ms);
        logs = filesUnder(logDirectory());
        for (const fs::path& path : logs) {
            if (fs::file_size(path) >= bulk.size()) {
                logged = readFile(path.string());
            }
        }
    }
    ASSERT_GE(logged.size(), bulk.size());
    EXPECT_TRUE(logged.ends_with(bulk)) << "every byte the host sent, in order";
    EXPECT_NE(logged.find(" Connection sharing username: '"), std::string::npos);

    ASSERT_TRUE(pouring.write("done"));
    pouring.readUntilClosed(10s);
    pouring.disconnect();
    typing.disconnect();
    waitGroupWait(loggingWg);
    std::string compressed;
    for (const fs::path& path : filesUnder(logDirectory())) {
        if (fs::file_size(path) > 1024 * 1024 / 100) {
            compressed = path.string();
        }
    }
    ASSERT_TRUE(compressed.ends_with(".log.gz")) << compressed;
    ProcessOptions gunzip;
    gunzip.args = {"-dc", compressed};
    std::string expanded = runProcess("/bin/gzip", gunzip).out;
    ASSERT_TRUE(expanded.starts_with(logged));
    EXPECT_TRUE(fullMatch(expanded.substr(logged.size()),
                          "done[0-9/]{10} [0-9:]{8} Session end \\(link time [0-9]+s\\)\r\n"))
        << expanded.substr(logged.size());
}

TEST_F(SessionLogEndToEnd, AHeldLogWriterPausesAPasteAndThePasteArrivesWholeAfterwards) {
    std::string paste(4 << 20, ' ');
    for (size_t i = 0; i < paste.size(); ++i) {
        paste[i] = static_cast<char>('!' + i * 7 % 94);
    }
    paste += "<end of paste>";
    ScriptedTelnetHost& host = startTelnetHost({{}});
    settings.telnetHostPort = host.address();
    HeldLogWriter held;
    startGateway(1);
    SshTestClient client;
    login(client);
    ASSERT_TRUE(host.waitForConnections(1, 5s));
    std::this_thread::sleep_for(500ms);  // past the negotiation
    // The client's writes block once the gateway stops reading: write on a thread.
    std::thread pasting([&] { EXPECT_TRUE(client.write(paste)); });

    // The user's bytes stop at the log's bound, with as much again left waiting
    // in the SSH layers (libssh's buffer and the client's window).
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host.received(0).size() < sessionLogQueueBound - 1024 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    size_t arrived = host.received(0).size();
    EXPECT_GE(arrived, sessionLogQueueBound - 1024);
    EXPECT_LE(arrived, sessionLogQueueBound + 128 * 1024);

    held.release();
    pasting.join();
    ASSERT_TRUE(host.waitForReceived(0, "<end of paste>", 60s))
        << "what libssh held while the input was paused is taken up again";
    std::string received = host.received(0);
    ASSERT_EQ(received.size(), paste.size());
    auto [ours, theirs] = std::mismatch(paste.begin(), paste.end(), received.begin());
    EXPECT_TRUE(ours == paste.end())
        << "the first byte out of order is at " << (ours - paste.begin());
}

TEST_F(SessionLogEndToEnd, CompressingAHundredMebibyteLogNeverHoldsUpALiveSession) {
    // An echoing host for the live session.
    ScriptedHostOptions options;
    options.handlerFor = [](size_t) { return echoingHandler(); };
    Result<std::unique_ptr<ScriptedTelnetHost>> echo = ScriptedTelnetHost::start(options);
    ASSERT_TRUE(echo.ok());
    settings.telnetHostPort = echo.value()->address();
    settings.noLog = true;
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ASSERT_EQ(client.openSession(), "");
    ASSERT_EQ(client.requestShell(), "");
    std::this_thread::sleep_for(500ms);

    // A finished 100 MiB log, handed to the compression pool as a session end does.
    TempDir dir;
    std::string path = dir.file("big.log");
    {
        std::string block(1 << 20, ' ');
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>('a' + (i * 7919 % 26));
        }
        std::FILE* file = std::fopen(path.c_str(), "wb");
        for (int i = 0; i < 100; ++i) {
            std::fwrite(block.data(), 1, block.size(), file);
        }
        std::fclose(file);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    waitGroupAdd(loggingWg);
    auto shared = std::make_shared<LogFile>(fd);
    compressionPool().submit([shared, path] { closeAndCompressLog(std::move(*shared), path); });

    // While it runs, keystrokes keep being echoed promptly.
    std::chrono::nanoseconds worst{0};
    int whileCompressing = 0;
    for (int i = 0; i < 20 && fs::exists(path); ++i) {
        std::string key(1, static_cast<char>('A' + i));
        size_t before = client.received().size();
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.write(key));
        client.readAtLeast(before + 1, 5s);
        worst = std::max(worst, std::chrono::steady_clock::now() - sent);
        if (fs::exists(path)) {
            ++whileCompressing;
        }
        std::this_thread::sleep_for(20ms);
    }
    waitGroupWait(loggingWg);
    EXPECT_GT(whileCompressing, 0) << "the echo test must overlap the compression";
    EXPECT_LT(worst, 1s) << "a keystroke echo waited behind the compression";
    EXPECT_TRUE(fs::exists(path + ".gz"));
}

}  // namespace
}  // namespace halyx::test
