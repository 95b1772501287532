// TELNET-side sockets: dialling, write boundaries, backpressure; the listener.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/dial.hpp"
#include "net/listener.hpp"
#include "net/stream_socket.hpp"
#include "runtime/loop_set.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;

// Drives a loop on the test thread until done() or the time is up.
template <class Done>
bool runUntil(EventLoop& loop, Done done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        loop.runOnce(10);
    }
    return done();
}

Result<UniqueFd> dialAndWait(EventLoop& loop, const std::string& target) {
    std::optional<Result<UniqueFd>> outcome;
    dialDest(loop, target, [&](Result<UniqueFd> result) { outcome.emplace(std::move(result)); });
    runUntil(loop, [&] { return outcome.has_value(); });
    if (!outcome) {
        return makeError("dial did not finish");
    }
    return std::move(*outcome);
}

TEST(Dial, TcpUnixAndUnreachableTargets) {
    EventLoop loop("dial");
    Result<UniqueFd> listening = openListeningSocket("127.0.0.1:0");
    ASSERT_TRUE(listening.ok());
    int port = boundPort(listening->get());
    Result<UniqueFd> tcp = dialAndWait(loop, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(tcp.ok()) << (tcp.ok() ? "" : tcp.error().message);
    Result<UniqueFd> named = dialAndWait(loop, "localhost:" + std::to_string(port));
    EXPECT_TRUE(named.ok()) << (named.ok() ? "" : named.error().message);

    test::TempDir dir;
    std::string path = dir.file("telnet.sock");
    UniqueFd unixListener(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(unixListener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(unixListener.get(), 4), 0);
    Result<UniqueFd> local = dialAndWait(loop, path);
    EXPECT_TRUE(local.ok()) << (local.ok() ? "" : local.error().message);

    struct Failure {
        std::string target;
        std::string message;
    } failures[] = {
        {"127.0.0.1:1",
         "failed to dial TCP socket: dial tcp 127.0.0.1:1: connect: Connection refused"},
        {dir.file("missing.sock"), "failed to dial UNIX domain socket: dial unix " +
                                       dir.file("missing.sock") + ": No such file or directory"},
        {"no-such-host.invalid:23",
         "failed to dial TCP socket: dial tcp no-such-host.invalid:23: lookup "
         "no-such-host.invalid: "},
        // A target text may hold a port no socket can use.
        {"127.0.0.1:65536",
         "failed to dial TCP socket: dial tcp 127.0.0.1:65536: invalid port 65536"},
        {"127.0.0.1:-1", "failed to dial TCP socket: dial tcp 127.0.0.1:-1: invalid port -1"},
    };
    for (const Failure& f : failures) {
        Result<UniqueFd> failed = dialAndWait(loop, f.target);
        ASSERT_FALSE(failed.ok()) << f.target;
        EXPECT_EQ(failed.error().message.substr(0, f.message.size()), f.message);
    }
}

TEST(Listen, APortNoSocketCanUseIsRefusedByItsText) {
    for (const char* address : {"127.0.0.1:65536", ":-1", ":+-5", ":x"}) {
        Result<UniqueFd> socket = openListeningSocket(address);
        ASSERT_FALSE(socket.ok()) << address;
        std::string port = std::string(address).substr(std::string(address).rfind(':') + 1);
        EXPECT_EQ(socket.error().message,
                  "listen tcp " + std::string(address) + ": invalid port " + port);
    }
}

TEST(Dial, ACancelledDialNeverReports) {
    EventLoop loop("dial");
    bool reported = false;
    DialHandle handle =
        dialDest(loop, "no-such-host.invalid:23", [&](Result<UniqueFd>) { reported = true; });
    handle.cancel();
    for (int i = 0; i < 50; ++i) {
        loop.runOnce(10);
    }
    EXPECT_FALSE(reported);
}

// SOCK_SEQPACKET keeps each send() as one record, so the reader sees exactly
// the boundaries the socket used.
TEST(StreamSocketWrites, EachQueuedWriteLeavesAsItsOwnSendInOrderUnderBackpressure) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
    int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    UniqueFd reader(pair[1]);
    EventLoop loop("writes");
    auto socket = StreamSocket::adopt(loop, UniqueFd(pair[0]));
    std::vector<std::string> writes;
    for (int i = 0; i < 400; ++i) {
        writes.push_back(std::string(1 + i % 7, static_cast<char>('a' + i % 26)) +
                         std::to_string(i));
        ASSERT_TRUE(socket->write(writes.back()).ok());
    }
    EXPECT_GT(socket->queuedBytes(), 0u) << "the peer's buffer must have filled";
    std::vector<std::string> received;
    runUntil(loop, [&] {
        char buffer[256];
        for (;;) {
            ssize_t n = recv(reader.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            received.emplace_back(buffer, static_cast<size_t>(n));
        }
        return received.size() == writes.size();
    });
    EXPECT_EQ(received, writes);
    EXPECT_EQ(socket->queuedBytes(), 0u);
}

TEST(StreamSocketReads, ChunksNeverExceedTheChosenSizeAndPausingStopsThem) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFd writer(pair[1]);
    EventLoop loop("reads");
    auto socket = StreamSocket::adopt(loop, UniqueFd(pair[0]));
    std::string data(10000, 'x');
    ASSERT_EQ(::write(writer.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    size_t total = 0;
    size_t largest = 0;
    std::optional<Error> ended;
    bool pausedOnce = false;
    socket->startReading(
        1024,
        [&](std::string_view chunk) {
            total += chunk.size();
            largest = std::max(largest, chunk.size());
            if (total >= 2048 && !pausedOnce) {
                pausedOnce = true;
                socket->pauseReading();
            }
        },
        [&](const Error& error) { ended = error; });
    loop.runOnce(0);
    // What one read brought in is handed over whole; no read follows the pause.
    size_t atPause = total;
    EXPECT_GE(atPause, 2048u);
    EXPECT_LE(atPause, 1024u * StreamSocket::segmentsPerRead);
    loop.runOnce(20);
    EXPECT_EQ(total, atPause) << "paused";
    socket->resumeReading();
    writer.reset();
    runUntil(loop, [&] { return ended.has_value(); });
    EXPECT_EQ(total, data.size());
    EXPECT_LE(largest, 1024u);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, ErrorKind::endOfFile);
    EXPECT_FALSE(socket->write("late").ok()) << "writes to a peer that went away fail in time";
}

size_t countEntries(const char* directory) {
    size_t count = 0;
    DIR* dir = opendir(directory);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(ListenerLoad, AThousandIdleConnectionsAreHeldCheaplyAndReleasedCompletely) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2200) {
        GTEST_SKIP() << "needs 2200 descriptors, the hard limit is " << limit.rlim_max;
    }
    LoopSet loops(2);
    loops.start();
    size_t baseFds = countEntries("/proc/self/fd");
    size_t baseThreads = countEntries("/proc/self/task");

    // The handler holds each connection until its peer closes it.
    std::atomic<int> held{0};
    std::atomic<int> released{0};
    auto onAccept = [&](UniqueFd fd) {
        EventLoop& owner = loops.next();
        auto shared = std::make_shared<UniqueFd>(std::move(fd));
        owner.post([&, &owner = owner, shared] {
            auto socket = StreamSocket::adopt(owner, std::move(*shared));
            ++held;
            socket->startReading(
                1024, [](std::string_view) {},
                [&, socket](const Error&) mutable {
                    (void)socket->close();
                    ++released;
                    socket.reset();  // breaks the handler's hold on itself
                });
        });
    };
    Result<UniqueFd> listening = openListeningSocket("127.0.0.1:0");
    ASSERT_TRUE(listening.ok());
    int port = boundPort(listening->get());
    auto listener = std::make_unique<Listener>(loops.at(0), "127.0.0.1:0",
                                               std::move(listening).value(), onAccept);
    listener->start();

    constexpr int count = 1000;
    std::vector<UniqueFd> clients;
    for (int i = 0; i < count; ++i) {
        UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        clients.push_back(std::move(fd));
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (held.load() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(held.load(), count);

    double before = processCpuSeconds();
    std::this_thread::sleep_for(10s);
    double idleCpu = processCpuSeconds() - before;
    EXPECT_LT(idleCpu, 0.050) << "CPU seconds spent by 1000 idle connections in 10 s";

    clients.clear();
    deadline = std::chrono::steady_clock::now() + 20s;
    while (released.load() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(released.load(), count);
    listener->stop();
    std::promise<void> flushed;
    loops.at(0).post([&] { flushed.set_value(); });
    flushed.get_future().wait();
    listener.reset();
    EXPECT_EQ(countEntries("/proc/self/fd"), baseFds);
    EXPECT_EQ(countEntries("/proc/self/task"), baseThreads);
}

}  // namespace
}  // namespace halyx
