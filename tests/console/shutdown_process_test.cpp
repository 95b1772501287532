// Shutting the gateway binary down: from its console, at the end of its
// input, and by signals; each with its lines and exit status.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"
#include "support/text_match.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

const std::string notice = "\r\n\r\nCONNECTION TERMINATED\r\n\r\n";

class ProxyShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freeTcpPort();
        startHost("ready\r\n");
    }

    // The TELNET host greets each session with these bytes, after a moment.
    void startHost(const std::string& greeting) {
        ScriptedHostOptions options;
        options.scripts = {{pauseStep(200ms), sendStep(greeting)}};
        Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
        ASSERT_TRUE(host.ok());
        host_ = std::move(host.value());
    }
    // A host that floods each session after its greeting.
    void startFloodingHost() { startHost("ready\r\n" + std::string(4 << 20, 'x')); }

    void startProxy(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--ssh-addr",    "127.0.0.1:" + std::to_string(port_),
                                         "--cert-dir",    dir_.path(),
                                         "--log-dir",     dir_.file("log"),
                                         "--telnet-host", host_->address(),
                                         "--no-banner"};
        args.insert(args.end(), extra.begin(), extra.end());
        proxy_ = std::make_unique<RunningProxy>(args);
        ASSERT_TRUE(proxy_->waitFor("SSH listener on ")) << proxy_->out << proxy_->err;
    }

    // A logged-in session that has seen the host's greeting.
    std::unique_ptr<SshTestClient> session(const std::string& user) {
        auto client = std::make_unique<SshTestClient>();
        SshClientOptions options;
        options.user = user;
        EXPECT_EQ(client->connect(port_, options), "");
        EXPECT_EQ(client->openSession(), "");
        EXPECT_EQ(client->requestShell(), "");
        EXPECT_NE(client->readUntil("ready\r\n", 10s).find("ready\r\n"), std::string::npos);
        return client;
    }

    static size_t count(const std::string& text, const std::string& needle) {
        return RunningProxy::occurrences(text, needle);
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ScriptedTelnetHost> host_;
    std::unique_ptr<RunningProxy> proxy_;
};

TEST_F(ProxyShutdown, GracefulShutdownWithoutSessionsExitsAtOnce) {
    startProxy();
    proxy_->writeStdin("q\n");
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_NE(proxy_->err.find("No new connections will be accepted.\r\n"), std::string::npos);
    EXPECT_NE(proxy_->err.find("Graceful shutdown initiated.\r\n"), std::string::npos);
    EXPECT_NE(proxy_->err.find("All connections closed. Exiting.\r\n"), std::string::npos)
        << proxy_->err;
}

TEST_F(ProxyShutdown, GracefulShutdownWaitsForTheLastSessionAndCanBeCancelled) {
    startProxy();
    auto ann = session("ann");
    auto ben = session("ben");
    proxy_->writeStdin("q\n");
    ASSERT_TRUE(proxy_->waitFor("Graceful shutdown initiated."));
    proxy_->writeStdin("q\n");
    ASSERT_TRUE(proxy_->waitFor("Graceful shutdown canceled."));
    ann->disconnect();
    ben->disconnect();
    EXPECT_TRUE(proxy_->waitForCount("TEARDOWN [", 2, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(proxy_->running()) << "a cancelled graceful shutdown never ends the process";

    auto cy = session("cy");
    auto dee = session("dee");
    proxy_->writeStdin("q\n");
    ASSERT_TRUE(proxy_->waitForCount("Graceful shutdown initiated.", 2));
    // A newcomer is refused meanwhile (its session ends without reaching the host).
    SshTestClient late;
    ASSERT_EQ(late.connect(port_), "");
    ASSERT_EQ(late.openSession(), "");
    (void)late.requestShell();  // the refusal may come before the reply is read
    EXPECT_EQ(late.readUntilClosed(5s), "");
    late.disconnect();
    cy->disconnect();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(proxy_->running()) << "one session is still there";
    dee->disconnect();
    EXPECT_EQ(proxy_->waitExit(), 0);
    EXPECT_EQ(count(proxy_->err, "All connections closed. Exiting."), 1u) << proxy_->err;
}

TEST_F(ProxyShutdown, GracefulShutdownEndsWhenItsLastSessionIsKilled) {
    startProxy();
    auto ann = session("ann");
    std::vector<std::string> groups;
    ASSERT_TRUE(proxy_->waitForErrUntil([&](const std::string& err) {
        return partialMatch(err, "VALIDATE \\[([0-9a-f]{6})\\] ann@", &groups);
    })) << proxy_->err;
    proxy_->writeStdin("q\n");
    ASSERT_TRUE(proxy_->waitFor("Graceful shutdown initiated."));
    proxy_->writeStdin("k " + groups[1] + "\n");
    EXPECT_NE(ann->readUntilClosed(5s).find(notice), std::string::npos);
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_NE(proxy_->err.find("TERMKILL [" + groups[1] + "]"), std::string::npos);
    EXPECT_NE(proxy_->err.find("All connections closed. Exiting.\r\n"), std::string::npos)
        << proxy_->err;
}

TEST_F(ProxyShutdown, ImmediateShutdownTellsEveryUserAndWaitsForTheirEnd) {
    startProxy();
    auto ann = session("ann");
    auto ben = session("ben");
    // A client that logged in but opened no session channel gets no notice.
    SshTestClient bare;
    ASSERT_EQ(bare.connect(port_), "");
    ASSERT_TRUE(proxy_->waitFor("\"ssh\":password"));
    proxy_->writeStdin("Q\n");
    EXPECT_NE(ann->readUntilClosed(5s).find(notice), std::string::npos);
    EXPECT_NE(ben->readUntilClosed(5s).find(notice), std::string::npos);
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_NE(proxy_->err.find("Immediate shutdown initiated.\r\n"), std::string::npos);
    EXPECT_EQ(count(proxy_->err, "LINKDOWN ["), 2u) << proxy_->err;
    EXPECT_NE(proxy_->err.find("] ann@127.0.0.1:"), std::string::npos);
    EXPECT_NE(proxy_->err.find("Exiting.\r\n"), std::string::npos);
    EXPECT_EQ(proxy_->err.find("TERMKILL"), std::string::npos);
}

// Both shutdowns exit only once every session log is compressed (a quarter
// of a megabyte that xz takes a noticeable while for, at the compressor's low
// priority longer still on a busy machine), and close the database after the
// logs and before their last line; the next start finds the clean close. The
// database updater stops at the graceful shutdown's signal; the immediate
// shutdown fires none.
TEST_F(ProxyShutdown, BothShutdownsWaitForTheSessionLogsAndCloseTheDatabaseLast) {
    std::mt19937 random(20250301);
    std::string payload(1 << 18, ' ');
    for (char& c : payload) {
        c = static_cast<char>('!' + random() % 94);
    }
    startHost("ready\r\n" + payload + "END\r\n");
    std::string db = dir_.file("stats.db");
    size_t run = 0;
    for (std::string command : {"q", "Q"}) {
        SCOPED_TRACE(command);
        ++run;
        startProxy({"--db-file", db, "--db-time", "1", "--compress-algo", "xz"});
        if (run > 1) {
            EXPECT_NE(proxy_->err.find(" Database last shutdown "), std::string::npos)
                << proxy_->err;
        }
        auto ann = session("ann");
        ASSERT_NE(ann->readUntil("END\r\n", 10s).find("END\r\n"), std::string::npos);
        proxy_->writeStdin(command + "\n");
        std::string last = "Exiting.\r\n";
        if (command == "q") {
            ASSERT_TRUE(proxy_->waitFor("Graceful shutdown initiated."));
            ann->disconnect();
            last = "All connections closed. Exiting.\r\n";
        } else {
            EXPECT_NE(ann->readUntilClosed(5s).find(notice), std::string::npos);
        }
        EXPECT_EQ(proxy_->waitExit(60s), 0) << proxy_->err;

        size_t compressed = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("log"))) {
            std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.size() > 4 && name.substr(name.size() - 4) == ".log")
                << name << " was left uncompressed";
            compressed += name.find(".log.xz") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(compressed, run);
        size_t closed = proxy_->err.find(" Statistics database closed.\n");
        EXPECT_NE(closed, std::string::npos) << proxy_->err;
        EXPECT_LT(closed, proxy_->err.find(last)) << proxy_->err;
        EXPECT_EQ(proxy_->err.find(" Stopping database updater.\n") != std::string::npos,
                  command == "q")
            << proxy_->err;
    }
}

// Q ends the process only once every session log has been written to its
// last byte (the end line included), closed and compressed.
TEST_F(ProxyShutdown, ImmediateShutdownFinishesEverySessionLog) {
    startFloodingHost();
    startProxy();
    auto reader = session("reader");
    const std::string flood = "ready\r\n" + std::string(4 << 20, 'x');
    ASSERT_GE(reader->readAtLeast(flood.size(), 30s).size(), flood.size());
    proxy_->writeStdin("Q\n");
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;

    std::vector<std::string> logs;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("log"))) {
        if (entry.is_regular_file()) {
            logs.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(logs[0].ends_with(".log.gz")) << logs[0];
    ProcessOptions gunzip;
    gunzip.args = {"-dc", logs[0]};
    std::string log = runProcess("/bin/gzip", gunzip).out;
    size_t body = log.find(flood);
    ASSERT_NE(body, std::string::npos) << "every byte the host sent";
    EXPECT_TRUE(fullMatch(log.substr(body + flood.size()),
                          "[0-9/]{10} [0-9:]{8} Session end \\(link time [0-9]+s\\)\r\n"))
        << log.substr(body + flood.size());
}

TEST_F(ProxyShutdown, TermAndIntShutDownAsQDoesAndHupReloads) {
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        startProxy();
        auto ann = session("ann");
        ASSERT_TRUE(proxy_->waitForSignalHandlers());
        proxy_->sendSignal(number);
        EXPECT_NE(ann->readUntilClosed(5s).find(notice), std::string::npos);
        EXPECT_EQ(proxy_->waitExit(), 0);
        EXPECT_NE(proxy_->err.find("Immediate shutdown initiated.\r\n"), std::string::npos);
        EXPECT_EQ(count(proxy_->err, "LINKDOWN ["), 1u);
        EXPECT_NE(proxy_->err.find("Exiting.\r\n"), std::string::npos);
    }

    writeFile(dir_.file("black.list"), "192.0.2.1\n");
    startProxy({"--blacklist", dir_.file("black.list")});
    writeFile(dir_.file("black.list"), "192.0.2.1\n192.0.2.2\n");
    ASSERT_TRUE(proxy_->waitForSignalHandlers());
    proxy_->sendSignal(SIGHUP);
    EXPECT_TRUE(proxy_->waitFor("Blacklist: 2 entries loaded"));
    EXPECT_TRUE(proxy_->running());
    proxy_->kill();

    startProxy();
    ASSERT_TRUE(proxy_->waitForSignalHandlers());
    proxy_->sendSignal(SIGHUP);
    EXPECT_TRUE(proxy_->waitFor(" Reload requested but no lists enabled.\r\n"));
    EXPECT_TRUE(proxy_->running());
}

TEST_F(ProxyShutdown, AClientThatStoppedReadingDelaysQAtMostByTheFlushBound) {
    startFloodingHost();
    startProxy();
    auto stalled = session("stalled");   // reads the greeting, then nothing more
    std::this_thread::sleep_for(300ms);  // its window and the gateway's queue fill
    auto before = std::chrono::steady_clock::now();
    proxy_->writeStdin("Q\n");
    EXPECT_EQ(proxy_->waitExit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_NE(proxy_->err.find("Exiting.\r\n"), std::string::npos);
}

TEST_F(ProxyShutdown, AClientThatLogsInWhileTheShutdownWaitsIsEndedToo) {
    startFloodingHost();
    startProxy();
    // The stalled session keeps the shutdown waiting for its flush bound.
    auto stalled = session("stalled");
    // The latecomer has finished its key exchange and logs in only once the
    // shutdown has begun.
    ssh_session late = ssh_new();
    ssh_options_set(late, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(late, SSH_OPTIONS_PORT, &port_);
    ssh_options_set(late, SSH_OPTIONS_USER, "late");
    bool no = false;
    ssh_options_set(late, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ASSERT_EQ(ssh_connect(late), SSH_OK);
    std::this_thread::sleep_for(300ms);  // the stalled side's buffers fill
    proxy_->writeStdin("Q\n");
    ASSERT_TRUE(proxy_->waitFor("Immediate shutdown initiated."));
    EXPECT_EQ(ssh_userauth_password(late, nullptr, "pw"), SSH_AUTH_SUCCESS);
    EXPECT_EQ(proxy_->waitExit(8000ms), 0) << "the latecomer kept the shutdown waiting";
    ssh_disconnect(late);
    ssh_free(late);
}

TEST_F(ProxyShutdown, LoginsAndKillsGoOnWhileNobodyReadsStandardOutput) {
    startProxy();
    // Unknown commands answer on standard output until its pipe is full.
    std::string junk;
    for (int i = 0; i < 3000; ++i) {
        junk += "zz\n";
    }
    proxy_->writeStdin(junk);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (proxy_->unreadStdoutBytes() < 60000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(proxy_->unreadStdoutBytes(), 60000) << "standard output is full";

    auto ann = session("ann");
    auto ben = session("ben");
    proxy_->writeStdin("k *\n");
    EXPECT_NE(ann->readUntilClosed(5s).find(notice), std::string::npos);
    EXPECT_NE(ben->readUntilClosed(5s).find(notice), std::string::npos);
    auto cy = session("cy");
    proxy_->writeStdin("Q\n");
    EXPECT_NE(cy->readUntilClosed(5s).find(notice), std::string::npos);
    // Reading again lets the process write its last lines and end.
    EXPECT_EQ(proxy_->waitExit(), 0);
    EXPECT_NE(proxy_->out.find("All active connections killed."), std::string::npos);
}

TEST_F(ProxyShutdown, DenyModeRefusesNewSessionsUntilItIsSwitchedOff) {
    startProxy();
    auto ann = session("ann");
    proxy_->writeStdin("d\n");
    ASSERT_TRUE(proxy_->waitFor("No new connections will be accepted.\r\n"));
    SshTestClient refused;
    ASSERT_EQ(refused.connect(port_), "");
    ASSERT_EQ(refused.openSession(), "");
    (void)refused.requestShell();  // the refusal may come before the reply is read
    EXPECT_EQ(refused.readUntilClosed(5s), "");
    proxy_->writeStdin("D\n");
    ASSERT_TRUE(proxy_->waitFor("Deny connections canceled.\r\n"));
    auto ben = session("ben");
    EXPECT_TRUE(ann->sessionConnected()) << "sessions already running are not touched";
    ann->disconnect();
    ben->disconnect();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(proxy_->running()) << "deny mode never ends the process";
}

}  // namespace
}  // namespace halyx::test
