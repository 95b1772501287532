// The negotiation as a host meets it: an SSH client logs in to the gateway in
// process, the gateway dials the scripted host, and the host's requests are
// answered in order, the terminal type and the first window-size report follow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "process/settings.hpp"
#include "runtime/unique_fd.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class NegotiationEndToEnd : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        settings.noLog = true;
        settings.noBanner = true;
    }

    std::unique_ptr<ScriptedTelnetHost> startHost(Script script) {
        ScriptedHostOptions options;
        options.scripts.push_back(std::move(script));
        Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
        EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
        if (!host.ok()) {
            return nullptr;
        }
        settings.telnetHostPort = host.value()->address();
        return std::move(host.value());
    }
};

const std::string requests = "\xFF\xFD\x01\xFF\xFB\x03\xFF\xFD\x18\xFF\xFD\x1F"s;
const std::string answers = "\xFF\xFB\x01\xFF\xFD\x03\xFF\xFB\x18\xFF\xFB\x1F"s;
const std::string ttypeSend = "\xFF\xFA\x18\x01\xFF\xF0"s;
const std::string ttypeIs = "\xFF\xFA\x18\x00xterm\xFF\xF0"s;
const std::string naws80x24 = "\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0"s;

TEST_F(NegotiationEndToEnd, RequestsAreAnsweredThenTheWindowSizeFollows) {
    auto host = startHost({sendStep(requests + ttypeSend + "Wel\0come\r\n"s), expectStep(answers),
                           expectStep(ttypeIs), expectStep(naws80x24)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ASSERT_EQ(client.openSession(true, "xterm", 80, 24), "");
    ASSERT_EQ(client.requestShell(), "");

    ASSERT_TRUE(host->waitForScriptDone(0, 10s)) << host->received(0);
    EXPECT_EQ(host->received(0), answers + ttypeIs + naws80x24);
    // The report goes out only once the negotiation time is over.
    EXPECT_GE(*host->receivedAt(0, naws80x24) - *host->acceptedAt(0), 300ms);
    // Bytes that came with the requests reach the user unchanged, 0x00 included.
    EXPECT_NE(client.readUntil("come\r\n").find("Wel\0come\r\n"s), std::string::npos);
}

// A raw host (it never negotiated: its first bytes are data): commands it
// sends later are its data, and reach the user unanswered.
TEST_F(NegotiationEndToEnd, ARawHostsLateRequestsReachTheUserUnanswered) {
    auto host = startHost(
        {sendStep("login: "), pauseStep(500ms), sendStep("late \xFF\xFD\x05 request\r\n"s)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("request\r\n", 10s), "login: late \xFF\xFD\x05 request\r\n"s);
    EXPECT_FALSE(host->waitForReceived(0, "\xFF\xFC\x05"s, 300ms));
}

// A TELNET host: after the window its commands are still answered, once, and
// never shown to the user; IAC IAC is one 255 both ways.
TEST_F(NegotiationEndToEnd, ATelnetHostIsDecodedAndAnsweredForTheWholeSession) {
    auto host = startHost({sendStep("\xFF\xFD\x01"s), expectStep("\xFF\xFB\x01"s), pauseStep(500ms),
                           sendStep("a\xFF\xFF"
                                    "b"s),
                           sendStep("\xFF\xFD\x01"s),            // DO ECHO again: already agreed
                           sendStep("\xFF"s), pauseStep(100ms),  // a command cut in two reads
                           sendStep("\xFD\x05"
                                    "c\r\n"s),
                           expectStep("\xFF\xFC\x05"s)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("c\r\n", 10s),
              "a\xFF"
              "bc\r\n"s);
    ASSERT_TRUE(host->waitForScriptDone(0, 5s)) << host->received(0);

    // The user's 255 goes as IAC IAC, a lone CR as CR NUL, CR LF as it is.
    ASSERT_TRUE(client.write("\xFFx\r"s));
    ASSERT_TRUE(host->waitForReceived(0,
                                      "\xFF\xFF"
                                      "x\r\0"s,
                                      5s))
        << host->received(0);
    ASSERT_TRUE(client.write("y\r\n"s));
    ASSERT_TRUE(host->waitForReceived(0, "y\r\n"s, 5s));
    // A lone CR before a menu command goes out, as CR NUL, before the command.
    ASSERT_TRUE(
        client.write("z\r\x1d"
                     "a"s));
    ASSERT_TRUE(host->waitForReceived(0, "\xFF\xF6"s, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host->received(0),
              "\xFF\xFB\x01\xFF\xFC\x05\xFF\xFF"
              "x\r\0y\r\nz\r\0\xFF\xF6"s)
        << "no second answer to DO ECHO";
}

TEST_F(NegotiationEndToEnd, AHostSilentInTheWindowWhoseFirstBytesAreACommandIsAnswered) {
    auto host = startHost({pauseStep(800ms),
                           sendStep("\xFF\xFD\x01"
                                    "Welcome\r\n"s),
                           expectStep("\xFF\xFB\x01"s), sendStep("\xFF\xFD\x1F"s),
                           expectStep("\xFF\xFB\x1F"s + naws80x24)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("Welcome\r\n", 10s), "Welcome\r\n");
    EXPECT_TRUE(host->waitForScriptDone(0, 5s)) << host->received(0);
}

// A host silent in the window whose first bytes are only the start of a
// command, and whose rest does not follow within 100 ms, is a raw host: its
// bytes reach the user as they are, unanswered, also when it closes while
// they wait.
TEST_F(NegotiationEndToEnd, AnUnfinishedFirstCommandMakesARawHost) {
    ScriptedTelnetHost& host = startTelnetHost(
        {{pauseStep(500ms), sendStep("\xFF\xFD"s), pauseStep(300ms), sendStep("\x01hi"s)},
         {pauseStep(500ms), sendStep("\xFF"s), closeStep()}});
    startGateway();
    SshTestClient late;
    login(late);
    EXPECT_EQ(late.readUntil("hi", 10s), "\xFF\xFD\x01hi"s);
    EXPECT_FALSE(host.waitForReceived(0, "\xFF\xFB\x01"s, 200ms));

    SshTestClient closing;
    login(closing, "bob");
    EXPECT_TRUE(closing.readUntilClosed(10s).starts_with("\xFF\r\nCONNECTION CLOSED"s))
        << closing.received();
}

// BINARY agreed both ways: every byte value reaches the other side, but the
// 0x00 bytes that never reach the user and Control-], which the user types
// as Control-] then "]".
TEST_F(NegotiationEndToEnd, BinaryBothWaysCarriesEveryByteValue) {
    std::string allBytes;
    std::string asTelnetData;
    for (int b = 0; b < 256; ++b) {
        allBytes += static_cast<char>(b);
        asTelnetData += static_cast<char>(b);
        if (b == 0xFF) {
            asTelnetData += static_cast<char>(b);
        }
    }
    auto host =
        startHost({sendStep("\xFF\xFD\x00\xFF\xFB\x00"s), expectStep("\xFF\xFB\x00\xFF\xFD\x00"s),
                   pauseStep(400ms), sendStep(asTelnetData + "end"), expectStep(asTelnetData)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("end", 10s), allBytes.substr(1) + "end");

    std::string typed;
    for (char b : allBytes) {
        typed += b;
        if (b == 0x1D) {
            typed += ']';
        }
    }
    ASSERT_TRUE(client.write(typed));
    EXPECT_TRUE(host->waitForScriptDone(0, 5s));
    EXPECT_EQ(host->received(0), "\xFF\xFB\x00\xFF\xFD\x00"s + asTelnetData);
}

// A TELNET host that stops reading: it sends what it is told to without
// waiting for the other side to read, and reads only when told to. Its
// receive buffer is small, so what it does not read soon holds up the sender.
class NonReadingHost {
public:
    NonReadingHost() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int small = 4096;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    bool accept(std::chrono::milliseconds limit) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
            return false;
        }
        connection_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK));
        return connection_.valid();
    }

    // Sends the request over and over, never reading, until `most` bytes are
    // out or the socket has taken nothing for half a second. The bytes sent.
    size_t flood(const std::string& request, size_t most) {
        std::string burst;
        while (burst.size() < 64 * 1024) {
            burst += request;
        }
        size_t sent = 0;
        while (sent < most) {
            size_t offset = sent % request.size();
            size_t length = std::min(burst.size() - offset, most - sent);
            ssize_t n = ::send(connection_.get(), burst.data() + offset, length, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            pollfd ready{connection_.get(), POLLOUT, 0};
            if (::poll(&ready, 1, 500) != 1) {
                break;
            }
        }
        return sent;
    }

    void send(std::string_view bytes) {
        ASSERT_EQ(::send(connection_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Reads until `want` bytes have arrived in all, or the limit passes.
    size_t readUntil(size_t want, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[64 * 1024];
        while (received_ < want && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                received_ += static_cast<size_t>(n);
                continue;
            }
            if (n == 0) {
                break;
            }
            pollfd ready{connection_.get(), POLLIN, 0};
            ::poll(&ready, 1, 100);
        }
        return received_;
    }

private:
    UniqueFd listener_;
    UniqueFd connection_;
    int port_ = 0;
    size_t received_ = 0;
};

// Waits until the gateway has read nothing more from its hosts for a while.
uint64_t hostBytesReadOnceSettled() {
    uint64_t read = trafficInTotal.load();
    for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(100ms);
        uint64_t now = trafficInTotal.load();
        quiet = now == read ? quiet + 1 : 0;
        read = now;
    }
    return read;
}

// A host that keeps asking for the terminal type (6 bytes a request, 206 an
// answer) and reads none of the answers: once a mebibyte of them waits for
// it, the gateway reads it no further, instead of queueing answers without
// end; once it reads again, every request is answered.
TEST_F(NegotiationEndToEnd, AHostThatAsksWithoutReadingIsReadNoFurtherThanItsBacklog) {
    NonReadingHost host;
    settings.telnetHostPort = host.address();
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    const std::string termType(200, 't');
    ASSERT_EQ(client.openSession(true, termType, 80, 24), "");
    ASSERT_EQ(client.requestShell(), "");
    ASSERT_TRUE(host.accept(10s));
    host.send("\xFF\xFB\x01"s);  // WILL ECHO in the window: a TELNET host
    std::this_thread::sleep_for(500ms);

    // What the gateway may read before it stops: requests whose answers fill
    // the backlog and the socket buffers on the way, and one more readiness's
    // (about 110 KiB here). Without a bound it reads every one.
    const uint64_t before = hostBytesReadOnceSettled();
    const size_t sent = host.flood(ttypeSend, 512 << 10);
    const uint64_t read = hostBytesReadOnceSettled() - before;
    EXPECT_LT(read, 256u << 10) << "read " << read << " of " << sent << " bytes of requests";

    const size_t answered = sent / ttypeSend.size() * (6 + termType.size());
    EXPECT_EQ(host.readUntil(3 + answered, 60s), 3 + answered);
}

// The host's requests after the window leave the window's trace lines.
TEST_F(NegotiationEndToEnd, LateAnswersAreTracedForTheDebuggingUser) {
    settings.debugNegotiation = true;
    auto host = startHost(
        {pauseStep(500ms), sendStep("\xFF\xFD\x05"s + "ok"), expectStep("\xFF\xFC\x05"s)});
    ASSERT_TRUE(host);
    startGateway();
    SshTestClient client;
    login(client);
    EXPECT_EQ(client.readUntil("ok", 10s),
              "alice [RCVD DO STATUS]\r\nalice [SENT WONT STATUS]\r\nok");
    settings.debugNegotiation = false;
}

}  // namespace
}  // namespace halyx::test
