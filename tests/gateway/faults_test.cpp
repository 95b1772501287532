// The gateway binary under real faults of its peers and its surroundings: in
// each, a healthy session beside the faulty one goes on, no log data that
// could be written is lost, the failure is reported with its line, and the
// gateway exits cleanly when asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/fault_fixture.hpp"
#include "support/text_match.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

class GatewayFaults : public FaultFixture {
protected:
    // Logs the user in, types a token, and logs out: a handful of records.
    void visit(int user) {
        auto client = login("user" + std::to_string(user));
        EXPECT_TRUE(echoes(*client, "t" + std::to_string(user)));
        client->disconnect();
    }

    // A host of its own for the user that floods the session once the user
    // types "go" (past the negotiation window, whose bytes the session's
    // counters leave out); returns once the user has read 256 KiB of it.
    ScriptedTelnetHost& startFlood(const std::string& user, const std::string& flood,
                                   std::unique_ptr<SshTestClient>& client) {
        ScriptedTelnetHost& host = startHost({{expectStep("go"), sendStep(flood)}});
        startProxy({"--alt-host", user + "@" + host.address()});
        client = login(user, "");
        EXPECT_TRUE(client->write("go"));
        client->readAtLeast(256 << 10, 10s);
        EXPECT_GE(client->received().size(), 256u << 10);
        return host;
    }
};

size_t count(const std::string& text, const std::string& needle) {
    return RunningProxy::occurrences(text, needle);
}

// What the healthy session's log body holds after it typed these tokens, each
// echoed before the next.
std::string echoedBody(const std::vector<std::string>& tokens) {
    std::string body = "ready\r\n";
    for (const std::string& token : tokens) {
        body += token + token;
    }
    return body;
}

// The part of what the user received before the closing report; empty when
// no report came.
std::string beforeClosingReport(const std::string& seen, std::string* report = nullptr) {
    size_t at = seen.find("\r\nCONNECTION CLOSED (link time ");
    if (at == std::string::npos) {
        return "";
    }
    if (report != nullptr) {
        *report = seen.substr(at);
    }
    return seen.substr(0, at);
}

TEST_F(GatewayFaults, AHostThatResetsMidOutputEndsOnlyItsOwnSession) {
    const std::string flood = floodBytes(16 << 20);
    std::unique_ptr<SshTestClient> victim;
    ScriptedTelnetHost& flooding = startFlood("victim", flood, victim);
    auto ann = login("ann");
    flooding.reset(0);  // SO_LINGER 0 while most of the flood is still unsent

    std::string report;
    std::string delivered = beforeClosingReport(victim->readUntilClosed(10s), &report);
    ASSERT_FALSE(delivered.empty()) << "no closing report";
    EXPECT_LT(delivered.size(), flood.size());
    EXPECT_TRUE(delivered == flood.substr(0, delivered.size())) << "the output was cut or mixed";
    EXPECT_TRUE(partialMatch(report,
                             "^\r\nCONNECTION CLOSED \\(link time [0-9]+s\\)\r\n\r\n"
                             ">> SSH - in: 2 B, out: [0-9.]+ [KM]iB, in-rate: [^\r]+\r\n"
                             ">> NVT - in: [0-9.]+ [KM]iB, out: 2 B, in-rate: [^\r]+\r\n\r\n$"))
        << report;
    EXPECT_TRUE(victim->channelClosed());

    // The other session goes on meanwhile.
    EXPECT_TRUE(echoes(*ann, "after-reset"));
    std::string victimId = idOf("victim");
    EXPECT_TRUE(proxy_->waitFor("DETACHED [" + victimId + "] victim@127.0.0.1:"));

    // The session ends with the user's side; its log holds every byte the
    // gateway read, which is what the user got.
    victim->disconnect();
    SessionLogParts log = finishedLog(victimId);
    ASSERT_TRUE(log.complete) << sessionLog(victimId).substr(0, 600);
    EXPECT_EQ(log.body.size(), delivered.size() + 2);
    EXPECT_TRUE(log.body == "go" + delivered);

    ann->disconnect();
    ASSERT_TRUE(proxy_->waitForCount("TEARDOWN [", 2));
    SessionLogParts annLog = finishedLog(idOf("ann"));
    EXPECT_TRUE(annLog.complete);
    EXPECT_EQ(annLog.body, echoedBody({"after-reset"}));
    proxy_->writeStdin("q\n");
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_NE(proxy_->err.find("All connections closed. Exiting.\r\n"), std::string::npos);
}

// Ends the client's TCP connection with a reset and no FIN, under libssh's
// feet: a connect to AF_UNSPEC aborts the socket and keeps its descriptor.
void resetClientConnection(SshTestClient& client) {
    int fd = ssh_get_fd(client.session());
    ASSERT_GE(fd, 0);
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ASSERT_EQ(::connect(fd, &unspecified, sizeof unspecified), 0) << std::strerror(errno);
}

TEST_F(GatewayFaults, AClientConnectionResetWithoutFinEndsOnlyItsSessionWithItsLog) {
    const std::string flood = floodBytes(16 << 20);
    std::unique_ptr<SshTestClient> gone;
    ScriptedTelnetHost& flooding = startFlood("gone", flood, gone);
    auto ann = login("ann");
    const std::string id = idOf("gone");
    resetClientConnection(*gone);

    EXPECT_TRUE(proxy_->waitFor("TEARDOWN [" + id + "] gone@127.0.0.1", 10s)) << proxy_->err;
    EXPECT_TRUE(flooding.waitForPeerClose(0, 5s)) << "the host connection is closed";
    EXPECT_TRUE(echoes(*ann, "after-the-reset"));
    SessionLogParts log = finishedLog(id);
    ASSERT_TRUE(log.complete) << sessionLog(id).substr(0, 600);
    // All the gateway read from the host, in order, with the user's "go".
    EXPECT_GE(log.body.size(), gone->received().size() + 2);
    EXPECT_LE(log.body.size(), flooding.sentBytes(0) + 2);
    EXPECT_TRUE(log.body == "go" + flood.substr(0, log.body.size() - 2));

    ann->disconnect();
    ASSERT_TRUE(proxy_->waitForCount("TEARDOWN [", 2));
    EXPECT_EQ(finishedLog(idOf("ann")).body, echoedBody({"after-the-reset"}));
    EXPECT_EQ(proxy_->err.find("Error"), std::string::npos) << "the reset is no write error";
    proxy_->writeStdin("q\n");
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_NE(proxy_->err.find("All connections closed. Exiting.\r\n"), std::string::npos);
}

TEST_F(GatewayFaults, AHostThatAcceptsAndNeverAnswersCanStillBeKilledAndShutDown) {
    ScriptedTelnetHost& mute = startHost({{}});  // accepts, reads, never sends a byte
    startProxy({"--alt-host", "mute1@" + mute.address(), "--alt-host", "mute2@" + mute.address()});
    auto ann = login("ann");
    auto mute1 = login("mute1", "");
    auto mute2 = login("mute2", "");
    ASSERT_TRUE(mute.waitForConnections(2, 10s)) << "both dials succeed";
    EXPECT_TRUE(echoes(*ann, "beside-the-silence"));

    // The kill ends the session while it still waits for the host's first bytes.
    std::string id1 = idOf("mute1");
    proxy_->writeStdin("k " + id1 + "\n");
    EXPECT_EQ(mute1->readUntilClosed(5s), terminationNotice);
    EXPECT_TRUE(proxy_->waitFor("TERMKILL [" + id1 + "] mute1@127.0.0.1:"));
    EXPECT_TRUE(proxy_->waitFor("TEARDOWN [" + id1 + "] mute1@127.0.0.1"));
    EXPECT_TRUE(mute.waitForPeerClose(0, 5s)) << "the host connection is closed";
    SessionLogParts log1 = finishedLog(id1);
    EXPECT_TRUE(log1.complete) << sessionLog(id1);
    EXPECT_EQ(log1.body, "");
    EXPECT_TRUE(echoes(*ann, "after-the-kill"));

    proxy_->writeStdin("Q\n");
    EXPECT_EQ(mute2->readUntilClosed(5s), terminationNotice);
    EXPECT_NE(ann->readUntilClosed(5s).find(terminationNotice), std::string::npos);
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_EQ(count(proxy_->err, "LINKDOWN ["), 2u) << proxy_->err;
    EXPECT_NE(proxy_->err.find("Exiting.\r\n"), std::string::npos);
    EXPECT_TRUE(finishedLog(idOf("mute2")).complete);
    EXPECT_EQ(finishedLog(idOf("ann")).body, echoedBody({"beside-the-silence", "after-the-kill"}));
}

// Waits until the host has handed nothing more to its kernel for a while: the
// gateway has stopped reading it.
bool waitUntilStalled(const ScriptedTelnetHost& host) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    size_t last = host.sentBytes(0);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        size_t now = host.sentBytes(0);
        if (now == last && now > 0) {
            return true;
        }
        last = now;
    }
    return false;
}

TEST_F(GatewayFaults, AClientThatStoppedReadingDelaysAnImmediateShutdownOnlyByTheFlushBound) {
    const std::string flood = floodBytes(32 << 20);
    ScriptedTelnetHost& flooding = startHost({{sendStep(flood)}});
    startProxy({"--alt-host", "stalled@" + flooding.address()});
    auto stalled = login("stalled", "");
    stalled->readAtLeast(64 << 10, 10s);  // then it reads nothing more
    auto ann = login("ann");
    ASSERT_TRUE(waitUntilStalled(flooding));
    EXPECT_TRUE(echoes(*ann, "beside-the-stall"));

    auto asked = std::chrono::steady_clock::now();
    proxy_->writeStdin("Q\n");
    EXPECT_NE(ann->readUntilClosed(5s).find(terminationNotice), std::string::npos);
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s) << "2 s for the stalled client at most";
    EXPECT_TRUE(proxy_->err.find("LINKDOWN [" + idOf("stalled") + "] stalled@127.0.0.1:") !=
                std::string::npos)
        << proxy_->err;
    EXPECT_EQ(count(proxy_->err, "LINKDOWN ["), 2u);

    // The stalled session's log holds all the gateway read from its host.
    SessionLogParts log = finishedLog(idOf("stalled"));
    ASSERT_TRUE(log.complete);
    EXPECT_GE(log.body.size(), stalled->received().size());
    EXPECT_LE(log.body.size(), flooding.sentBytes(0));
    EXPECT_TRUE(log.body == flood.substr(0, log.body.size()));
    EXPECT_EQ(finishedLog(idOf("ann")).body, echoedBody({"beside-the-stall"}));
}

// Opens a TCP connection to the gateway and closes it at once: two records,
// its INITIATE and its failed handshake.
bool connectAndLeave(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

TEST_F(GatewayFaults, StandardErrorThatNobodyReadsHoldsUpNoSessionAndLosesNoRecord) {
    startProxy();
    const int pipeSize = 4096;
    ASSERT_TRUE(proxy_->setStderrPipeSize(pipeSize));
    // Records pile up in the pipe until it holds no further one, then in the
    // logger's backlog (bounded at 16 MiB).
    size_t connects = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (proxy_->unreadStderrBytes() < pipeSize - 200 &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(connectAndLeave(port_));
        ++connects;
    }
    ASSERT_GE(proxy_->unreadStderrBytes(), pipeSize - 200) << "standard error is full";
    for (size_t i = 0; i < 50; ++i, ++connects) {
        ASSERT_TRUE(connectAndLeave(port_));
    }
    const int visits = 3;
    for (int i = 0; i < visits; ++i) {
        visit(i);
    }
    // The session logs were written meanwhile.
    auto logsDone = std::chrono::steady_clock::now() + 10s;
    auto completeLogs = [&] {
        int complete = 0;
        for (const std::string& path : logFiles()) {
            complete += splitSessionLog(readFile(path)).complete ? 1 : 0;
        }
        return complete;
    };
    while (completeLogs() < visits && std::chrono::steady_clock::now() < logsDone) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(completeLogs(), visits);

    // Read again, every record arrives, whole and in order.
    ASSERT_TRUE(proxy_->waitForCount("TEARDOWN [", connects + visits));
    EXPECT_EQ(count(proxy_->err, "INITIATE ["), connects + visits);
    EXPECT_EQ(count(proxy_->err, "VALIDATE ["), static_cast<size_t>(visits));
    for (int i = 0; i < visits; ++i) {
        std::string user = "user" + std::to_string(i);
        size_t validate = proxy_->err.find("] " + user + "@127.0.0.1:");
        size_t teardown = proxy_->err.find("] " + user + "@127.0.0.1\n");
        EXPECT_NE(validate, std::string::npos) << user;
        EXPECT_NE(teardown, std::string::npos) << user;
        EXPECT_LT(validate, teardown) << user;
    }
    EXPECT_EQ(proxy_->err.back(), '\n');
    for (size_t at = 0; at < proxy_->err.size(); at = proxy_->err.find('\n', at) + 1) {
        std::string line = proxy_->err.substr(at, proxy_->err.find('\n', at) - at);
        ASSERT_TRUE(partialMatch(line, "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} [A-Z]"))
            << "a record was cut: " << line;
    }
    proxy_->writeStdin("q\n");
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
}

TEST_F(GatewayFaults, StandardErrorWhoseReaderIsGoneStopsNothing) {
    startProxy();
    proxy_->closeStderr();  // every later record's write fails with EPIPE
    for (int i = 0; i < 5; ++i) {
        visit(i);
    }
    auto ann = login("ann");
    EXPECT_TRUE(echoes(*ann, "still-served"));
    EXPECT_TRUE(proxy_->running());
    proxy_->writeStdin("Q\n");
    EXPECT_NE(ann->readUntilClosed(5s).find(terminationNotice), std::string::npos);
    EXPECT_EQ(proxy_->waitExit(), 0);
    EXPECT_EQ(logFiles().size(), 6u);
    for (const std::string& path : logFiles()) {
        EXPECT_TRUE(splitSessionLog(readFile(path)).complete) << path;
    }
}

// A list file in several whole versions, written beside its name and renamed
// over it.
struct ListVersions {
    std::string path;
    std::vector<std::string> texts;
    std::vector<size_t> entries;

    void install(size_t version) const {
        std::string temporary = path + ".new";
        writeFile(temporary, texts[version]);
        std::filesystem::rename(temporary, path);
    }
};

ListVersions listVersions(const std::string& path, int firstOctet, std::vector<size_t> sizes) {
    ListVersions versions{path, {}, sizes};
    for (size_t v = 0; v < sizes.size(); ++v) {
        std::string text = "# version " + std::to_string(v) + "\n";
        for (size_t i = 0; i < sizes[v]; ++i) {
            text += std::to_string(firstOctet) + "." + std::to_string(v) + "." +
                    std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
        }
        versions.texts.push_back(text);
    }
    return versions;
}

// The counts of every "<list>: N entries loaded" line.
std::vector<size_t> loadedCounts(const std::string& err, const std::string& list) {
    std::vector<size_t> counts;
    std::vector<std::string> groups;
    const std::string needle = " " + list + ": ";
    for (size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) {
        size_t end = err.find(" entries loaded [", at);
        if (end != std::string::npos && end < err.find('\n', at)) {
            counts.push_back(std::stoul(err.substr(at + needle.size(), end - at - needle.size())));
        }
    }
    return counts;
}

TEST_F(GatewayFaults, AListFileReplacedDuringReloadsIsAlwaysReadAsOneWholeVersion) {
    ListVersions black = listVersions(dir_.file("black.list"), 10, {1500, 700});
    ListVersions white = listVersions(dir_.file("white.list"), 172, {300, 900});
    black.install(0);
    white.install(0);
    startProxy({"--blacklist", black.path, "--whitelist", white.path});
    ASSERT_TRUE(proxy_->waitForSignalHandlers());
    auto ann = login("ann");

    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        for (size_t turn = 1; !stop.load(); ++turn) {
            black.install(turn % 2);
            white.install((turn / 2) % 2);
        }
    });
    const size_t reloads = 200;
    for (size_t i = 0; i < reloads; ++i) {
        if (i % 2 == 0) {
            proxy_->writeStdin("r\n");
        } else {
            proxy_->sendSignal(SIGHUP);
        }
        ASSERT_TRUE(proxy_->waitForCount("Whitelist: ", i + 2)) << "reload " << i;
    }
    stop = true;
    replacer.join();

    // The start's load, then one line of each list per reload, each the count
    // of one whole version of its file.
    EXPECT_EQ(proxy_->err.find("rejected"), std::string::npos) << proxy_->err;
    for (auto [list, versions] : {std::pair{"Blacklist", &black}, std::pair{"Whitelist", &white}}) {
        std::vector<size_t> counts = loadedCounts(proxy_->err, list);
        EXPECT_EQ(counts.size(), reloads + 1) << list;
        size_t seen[2] = {0, 0};
        for (size_t n : counts) {
            ASSERT_TRUE(n == versions->entries[0] || n == versions->entries[1])
                << list << ": " << n;
            ++seen[n == versions->entries[0] ? 0 : 1];
        }
        EXPECT_GT(seen[0], 0u) << list;
        EXPECT_GT(seen[1], 0u) << list << ": the replacement never showed";
    }
    EXPECT_TRUE(echoes(*ann, "after-the-reloads"));
    auto bob = login("bob");
    EXPECT_TRUE(echoes(*bob, "admitted"));

    proxy_->closeStdin();  // the end of input: the immediate shutdown
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_EQ(finishedLog(idOf("ann")).body, echoedBody({"after-the-reloads"}));
}

// Another process holding the exclusive lock on a file, until released.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int locked[2], release[2];
        EXPECT_EQ(pipe2(locked, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            ::close(locked[0]);
            ::close(release[1]);  // else the release never reads as the pipe's end
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(locked[1], "L", 1) != 1) {
                _exit(1);
            }
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);  // the lock goes with the process
        }
        ::close(locked[1]);
        ::close(release[0]);
        releaseFd_ = release[1];
        char byte = 0;
        EXPECT_EQ(::read(locked[0], &byte, 1), 1) << "the child holds the lock";
        ::close(locked[0]);
    }
    ~LockHolder() { release(); }

    void release() {
        if (pid_ > 0) {
            ::close(releaseFd_);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
};

// Waits until the process has the file open.
bool waitUntilOpenIn(pid_t pid, const std::string& path) {
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        for (auto& entry : std::filesystem::directory_iterator(descriptors, ignored)) {
            if (std::filesystem::read_symlink(entry.path(), ignored) == path) {
                return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(GatewayFaults, AStatisticsFileLockedByAnotherProcessIsWaitedForASecondAndLeftAlone) {
    const std::string db = dir_.file("stats.db");
    startProxy({"--db-file", db});
    auto ann = login("ann");
    ann->disconnect();
    ASSERT_TRUE(proxy_->waitFor("TEARDOWN ["));
    proxy_->writeStdin("q\n");
    ASSERT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    const std::string stored = readFile(db);

    {
        LockHolder holder(db);
        ProcessOptions options;
        options.args = proxyArgs({"--db-file", db, "--no-console"});
        ProcessResult refused = runProcess(proxyBinary(), options);
        EXPECT_EQ(refused.exitStatus, 1) << refused.err;
        EXPECT_NE(refused.err.find(" ERROR: Failed to open statistics database: " + db +
                                   " is locked by another process (gave up after 1000 ms)\n"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.err.find("SSH listener on"), std::string::npos);
        EXPECT_TRUE(readFile(db) == stored) << "the locked file was changed";

        // A lock released within the second is waited for.
        proxy_ = std::make_unique<RunningProxy>(proxyArgs({"--db-file", db}));
        ASSERT_TRUE(waitUntilOpenIn(proxy_->pid(), db)) << "the gateway tries the lock";
        holder.release();
    }
    ASSERT_TRUE(proxy_->waitFor("SSH listener on ")) << proxy_->err;
    EXPECT_EQ(proxy_->err.find("Unclean database shutdown detected!"), std::string::npos);
    auto bob = login("bob");
    EXPECT_TRUE(echoes(*bob, "counted"));
    bob->disconnect();
    ASSERT_TRUE(proxy_->waitFor("TEARDOWN ["));
    proxy_->writeStdin("q\n");
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_TRUE(readFile(db) != stored) << "the second run stored its counters";
}

}  // namespace
}  // namespace halyx::test
