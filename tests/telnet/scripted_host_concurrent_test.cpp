// The scripted TELNET host itself: scripts, the record of what arrived, the
// test-side controls, several connections at once, and a UNIX-domain socket.
#include "support/scripted_telnet_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "socket_client.hpp"
#include "support/process_runner.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

// Starts a host, or records a test failure and returns null. Callers check the pointer with
// ASSERT_TRUE before they use it, since the failure recorded here does not end the test.
std::unique_ptr<ScriptedTelnetHost> startHost(ScriptedHostOptions options) {
    Result<std::unique_ptr<ScriptedTelnetHost>> host =
        ScriptedTelnetHost::start(std::move(options));
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
    return host.ok() ? std::move(host.value()) : nullptr;
}

TEST(ScriptedTelnetHost, PlaysItsScriptAndRecordsWhatArrives) {
    // The three bytes sent first are IAC DO TERMINAL TYPE, and the script then waits for IAC WILL
    // TERMINAL TYPE before it shows the login prompt.
    auto host = startHost(
        {.scripts = {{sendStep("\xFF\xFD\x18"), expectStep("\xFF\xFB\x18"), sendStep("login: "),
                      expectStep("alice\r"), sendStep("bye\r\n"), closeStep()}}});
    ASSERT_TRUE(host);
    SocketClient client = SocketClient::tcp(host->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.readUntil("\xFF\xFD\x18", 5s));
    // "login: " must wait for the answer.
    EXPECT_FALSE(client.readUntil("login: ", 100ms));
    ASSERT_TRUE(client.send("\xFF\xFB\x18"));
    ASSERT_TRUE(client.readUntil("login: ", 5s));
    ASSERT_TRUE(client.send("ali"));
    // Waiting here makes the host read "ali" before "ce\r" is sent, so the step that expects
    // "alice\r" has to match across two reads.
    ASSERT_TRUE(host->waitForReceived(0, "ali", 5s));
    ASSERT_TRUE(client.send("ce\r"));
    EXPECT_TRUE(client.readUntilClosed(5s));
    // seen() holds everything since the connection opened, including what the readUntil calls
    // already matched.
    EXPECT_EQ(client.seen(), "\xFF\xFD\x18login: bye\r\n");
    EXPECT_TRUE(host->waitForScriptDone(0, 5s));
    // The literal is split because a hex escape runs on over hex digits, and the 'a' of "alice"
    // would become part of \x18.
    EXPECT_EQ(host->received(0),
              "\xFF\xFB\x18"
              "alice\r");
    EXPECT_TRUE(host->scriptErrors().empty());
    EXPECT_EQ(host->address(), "127.0.0.1:" + std::to_string(host->port()));
}

TEST(ScriptedTelnetHost, ReadsAreTimestampedInOrder) {
    // With no script the host still accepts connections and records what they send.
    auto host = startHost({});
    ASSERT_TRUE(host);
    SocketClient client = SocketClient::tcp(host->port());
    ASSERT_TRUE(client.send("ab"));
    // Without this wait TCP could deliver "ab" and "cd" in one read, and there would be one chunk
    // instead of two.
    ASSERT_TRUE(host->waitForReceived(0, "ab", 5s));
    ASSERT_TRUE(client.send("cd"));
    ASSERT_TRUE(host->waitForReceived(0, "abcd", 5s));
    std::vector<ReceivedChunk> chunks = host->receivedChunks(0);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].bytes, "ab");
    EXPECT_EQ(chunks[1].bytes, "cd");
    EXPECT_LE(*host->acceptedAt(0), chunks[0].at);
    EXPECT_LE(chunks[0].at, chunks[1].at);
    // The time is that of the read which completes the match. "b" ends in the first chunk, while
    // "bc" starts there and ends in the second, so it gets the second one's time.
    EXPECT_EQ(host->receivedAt(0, "b"), chunks[0].at);
    EXPECT_EQ(host->receivedAt(0, "bc"), chunks[1].at);
    EXPECT_EQ(host->receivedAt(0, "x"), std::nullopt);
}

TEST(ScriptedTelnetHost, PauseHoldsTheNextStepBack) {
    auto host = startHost({.scripts = {{sendStep("1"), pauseStep(200ms), sendStep("2")}}});
    ASSERT_TRUE(host);
    SocketClient client = SocketClient::tcp(host->port());
    ASSERT_TRUE(client.readUntil("1", 5s));
    // The clock starts when the client has seen "1", which can be a little after the pause began.
    // The bound is therefore 150 ms and not the full 200.
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.readUntil("2", 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 150ms);  // a lower bound only
    EXPECT_TRUE(host->waitForScriptDone(0, 5s));
}

TEST(ScriptedTelnetHost, AnExpectationThatTimesOutStopsTheScriptAndIsReported) {
    auto host = startHost({.scripts = {{expectStep("never", 50ms), sendStep("late")}}});
    ASSERT_TRUE(host);
    SocketClient client = SocketClient::tcp(host->port());
    // The client sends nothing, so the first step fails after its 50 ms and the script does not
    // count as done.
    EXPECT_FALSE(host->waitForScriptDone(0, 5s));
    EXPECT_EQ(host->scriptErrors(),
              std::vector<std::string>{"connection 0: timed out waiting for step 0"});
    // The step after the failed one is not played.
    EXPECT_FALSE(client.readUntil("late", 100ms));
    EXPECT_FALSE(host->waitForReceived(0, "anything", 50ms));  // returns, never hangs
    EXPECT_FALSE(host->waitForReceived(7, "anything", 50ms));  // no such connection
}

TEST(ScriptedTelnetHost, EachConnectionHasItsScriptAndItsOwnControls) {
    // Two scripts serve three connections: the third one plays the last script again.
    auto host = startHost({.scripts = {{sendStep("first\r\n")}, {sendStep("other\r\n")}}});
    ASSERT_TRUE(host);
    std::vector<SocketClient> clients;
    for (int k = 0; k < 3; ++k) {
        clients.push_back(SocketClient::tcp(host->port()));
        // Waiting for each connection before opening the next makes the host's index k match
        // clients[k], which the checks below rely on.
        ASSERT_TRUE(host->waitForConnections(k + 1, 5s));
    }
    EXPECT_EQ(host->connectionCount(), 3u);
    EXPECT_TRUE(clients[0].readUntil("first\r\n", 5s));
    EXPECT_TRUE(clients[1].readUntil("other\r\n", 5s));
    EXPECT_TRUE(clients[2].readUntil("other\r\n", 5s));

    EXPECT_TRUE(host->send(1, "just you"));
    EXPECT_TRUE(clients[1].readUntil("just you", 5s));
    EXPECT_FALSE(clients[0].readUntil("just you", 100ms));

    host->close(2);
    EXPECT_TRUE(clients[2].readUntilClosed(5s));
    EXPECT_TRUE(host->waitForClosed(2, 5s));
    EXPECT_FALSE(host->waitForClosed(1, 10ms));
    // Sending reports false both for a connection the host has closed and for an index that was
    // never connected.
    EXPECT_FALSE(host->send(2, "gone"));
    EXPECT_FALSE(host->send(9, "nobody"));

    // This time the client closes. The host reports that through waitForPeerClose and peerClosed,
    // apart from the waitForClosed used for its own close.
    clients[0].close();
    EXPECT_TRUE(host->waitForPeerClose(0, 5s));
    EXPECT_FALSE(host->peerClosed(1));
}

TEST(ScriptedTelnetHost, HandlersReactToDataAndWakeUps) {
    ScriptedHostOptions options;
    options.handlerFor = [](size_t) {
        ConnectionHandler handler;
        handler.onOpen = [](HostActions& a) { a.send = "hello\r\n"; };
        handler.onData = [](std::string_view bytes, HostActions& a) {
            a.send = "got " + std::string(bytes) + "\r\n";
            // This compares the bytes handed over by one call, so it relies on the short word
            // arriving whole.
            if (bytes == "later") {
                a.wakeAt = std::chrono::steady_clock::now() + 20ms;
            }
        };
        handler.onWake = [](SteadyTime, HostActions& a) {
            // The text and the close are requested in the same call; the check of seen() below
            // shows that the text goes out before the connection closes.
            a.send = "woke\r\n";
            a.close = true;
        };
        return handler;
    };
    auto host = startHost(std::move(options));
    ASSERT_TRUE(host);
    SocketClient client = SocketClient::tcp(host->port());
    ASSERT_TRUE(client.readUntil("hello\r\n", 5s));
    ASSERT_TRUE(client.send("later"));
    EXPECT_TRUE(client.readUntilClosed(5s));
    EXPECT_EQ(client.seen(), "hello\r\ngot later\r\nwoke\r\n");
}

TEST(ScriptedTelnetHost, ListensOnAUnixDomainSocketAndRemovesItAtTheEnd) {
    TempDir dir;
    std::string path = dir.file("host.sock");
    {
        // The inner scope destroys the client and then the host before the path is looked up.
        auto host = startHost({.scripts = {{sendStep("unix\r\n"), expectStep("ok")}},
                               .listenTcp = false,
                               .unixPath = path});
        ASSERT_TRUE(host);
        EXPECT_EQ(host->unixPath(), path);
        SocketClient client = SocketClient::unixSocket(path);
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.readUntil("unix\r\n", 5s));
        ASSERT_TRUE(client.send("ok"));
        EXPECT_TRUE(host->waitForScriptDone(0, 5s));
    }
    struct stat info;
    // dir is still alive here, so the socket file must have been removed by the host and not by
    // the clean-up of the directory.
    EXPECT_NE(::stat(path.c_str(), &info), 0);
}

TEST(ScriptedTelnetHost, StartFailsCleanlyForABadAddress) {
    // Calls start directly, because startHost would record the expected failure as a test failure.
    Result<std::unique_ptr<ScriptedTelnetHost>> host =
        ScriptedTelnetHost::start({.tcpHost = "not-an-address"});
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error().message, "not an IPv4 address: not-an-address");
}

TEST(ScriptedTelnetHost, ServesManyClientsAtOnce) {
    auto host = startHost({.scripts = {{sendStep("ready\r\n"), expectStep("done"),
                                        sendStep("bye\r\n"), closeStep()}}});
    ASSERT_TRUE(host);
    // 8 threads with 5 connections each make 40, all playing the one script.
    constexpr int threads = 8, perThread = 5;
    std::vector<std::thread> workers;
    // Each thread changes only its own element and the vector is not resized, so no lock is
    // needed. With vector<bool> neighbouring elements could share a byte and the threads would
    // race.
    std::vector<int> succeeded(threads, 0);
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            for (int k = 0; k < perThread; ++k) {
                SocketClient client = SocketClient::tcp(host->port());
                if (client.readUntil("ready\r\n", 10s) && client.send("done") &&
                    client.readUntilClosed(10s) && client.seen() == "ready\r\nbye\r\n") {
                    ++succeeded[t];
                }
            }
        });
    }
    // The joins must come before succeeded is read, as they make the threads' writes visible here.
    for (std::thread& w : workers) {
        w.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(succeeded[t], perThread) << t;
    }
    EXPECT_EQ(host->connectionCount(), static_cast<size_t>(threads * perThread));
    for (size_t c = 0; c < host->connectionCount(); ++c) {
        // Every client sends the same word, so the check does not depend on the order in which
        // connections were accepted.
        EXPECT_EQ(host->received(c), "done") << c;
    }
    EXPECT_TRUE(host->scriptErrors().empty());
}

}  // namespace
}  // namespace halyx::test
