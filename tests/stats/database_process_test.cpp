// The statistics database as the gateway process keeps it: across runs, after
// a SIGKILL in the middle of its writes, against a second gateway on the same
// file, and on a damaged file.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stats/statistics_database.hpp"
#include "stats/stats_fixture.hpp"
#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"
#include "support/ssh_test_client.hpp"
#include "support/text_match.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

std::map<std::string, uint64_t> storedCounters(const std::string& path) {
    std::map<std::string, uint64_t> counters;
    for (const auto& [name, bytes] :
         readBucketOnDisk(path, "counters").value_or(std::map<std::string, std::string>{})) {
        EXPECT_EQ(bytes.size(), 8u) << name;
        counters[name] = decodeCounterValue(bytes).value_or(0);
    }
    return counters;
}

size_t countFrom(const std::string& text, const std::string& part, size_t from) {
    size_t count = 0;
    for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Reads the gateway's output until it holds the text `count` times after
// `from`; false when the gateway ended or ten seconds went by first.
bool waitForCount(RunningProxy& proxy, const std::string& part, size_t from, size_t count) {
    return proxy.waitUntil([&] { return countFrom(proxy.err, part, from) >= count; }, 10s);
}

class DatabaseProcess : public ::testing::Test {
protected:
    // Listening on a port of the kernel's choice unless a test needs to know it.
    std::vector<std::string> gatewayArgs(std::vector<std::string> extra, int port = 0) {
        std::vector<std::string> args = {"--ssh-addr",    "127.0.0.1:" + std::to_string(port),
                                         "--cert-dir",    dir_.path(),
                                         "--log-dir",     dir_.file("log"),
                                         "--telnet-host", dir_.file("no-such-host.sock"),
                                         "--db-file",     db_};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Opens a session as a user would; the target does not exist, so the
    // session ends with the dial failure.
    void connectClients(int clients) {
        std::vector<std::unique_ptr<SshTestClient>> connected;
        for (int i = 0; i < clients; ++i) {
            connected.push_back(std::make_unique<SshTestClient>());
            ASSERT_EQ(connected.back()->connect(port_), "");
        }
        for (auto& client : connected) {
            ASSERT_EQ(client->openSession(), "");
            ASSERT_EQ(client->requestShell(), "");
            client->readUntilClosed(5s);
        }
    }

    TempDir dir_;
    std::string db_ = dir_.file("stats.db");
    int port_ = freeTcpPort();  // for the tests whose clients connect
};

// Two runs with sessions in each, ended from the console (end of its input):
// the second run reports the first's clean shutdown, and every stored total is
// the sum of the runs, the peak their maximum. No updater runs with a
// --db-time of 0: the close alone stores the counters.
TEST_F(DatabaseProcess, TwoRunsAccumulateAndACleanShutdownIsReportedAtTheNextStart) {
    const std::map<std::string, uint64_t> perRun[] = {
        {{"sshConnectionsTotal", 2},
         {"sshSessionsTotal", 2},
         {"telnetConnectionsTotal", 2},
         {"telnetFailuresTotal", 2},
         {"peakUsersTotal", 2}},
        {{"sshConnectionsTotal", 1},
         {"sshSessionsTotal", 1},
         {"telnetConnectionsTotal", 1},
         {"telnetFailuresTotal", 1},
         {"peakUsersTotal", 1}},
    };
    std::map<std::string, uint64_t> expected;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        RunningProxy proxy(gatewayArgs({"--db-time", "0"}, port_));
        ASSERT_TRUE(proxy.waitFor("Type '?' for help")) << proxy.err;
        EXPECT_EQ(proxy.err.find("Starting database updater"), std::string::npos);
        if (run == 1) {
            EXPECT_TRUE(partialMatch(proxy.err,
                                     " Database last shutdown [0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} "
                                     "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.\n"))
                << proxy.err;
        }
        EXPECT_EQ(readValueOnDisk(db_, "meta", "shutdown-marker"), "0");
        connectClients(static_cast<int>(perRun[run].at("sshSessionsTotal")));
        proxy.closeStdin();
        EXPECT_EQ(proxy.waitExit(), 0) << proxy.err;
        EXPECT_NE(proxy.err.find(" Statistics database closed.\n"), std::string::npos) << proxy.err;
        for (const auto& [name, count] : perRun[run]) {
            expected[name] =
                name == "peakUsersTotal" ? std::max(expected[name], count) : expected[name] + count;
        }
        std::map<std::string, uint64_t> stored = storedCounters(db_);
        EXPECT_EQ(stored.size(), 20u);
        for (const auto& [name, count] : expected) {
            EXPECT_EQ(stored[name], count) << name;
        }
        std::optional<std::string> marker = readValueOnDisk(db_, "meta", "shutdown-marker");
        EXPECT_TRUE(fullMatch(marker.value_or(""),
                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                              "(Z|[+-][0-9]{2}:[0-9]{2})"))
            << marker.value_or("<none>");
    }
}

// The probe is the gateway whose --db-time counts milliseconds and whose
// counters keep moving. Each run is killed while the updater writes every 2 ms:
// half of them right after a write transaction was seen to begin, half after a
// random pause. Every next start reports the unclean end, and no stored value
// ever goes back.
TEST_F(DatabaseProcess, KilledDuringItsWritesItIsReportedUncleanAndNoCounterGoesBack) {
    const std::string probe = std::string(HALYX_TEST_TOOLS_DIR) + "/stats_probe";
    const std::string updaterStarted = " Starting database updater with 2 second interval.\n";
    const std::string begun = " Begin read-write transaction ";
    std::mt19937 random(20240303);
    std::map<std::string, uint64_t> previous;
    std::optional<std::string> created;
    int killedWithAWriteOpen = 0;
    {
        // The host keys first: a kill is meant for the database, not for a key
        // being written.
        RunningProxy keys({"--no-console", "--ssh-addr", "127.0.0.1:0", "--cert-dir", dir_.path(),
                           "--log-dir", dir_.file("log")});
        ASSERT_TRUE(keys.waitFor("SSH listener on")) << keys.err;
    }
    constexpr int runs = 40;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        RunningProxy proxy(
            gatewayArgs({"--no-console", "--db-time", "2", "--db-loglevel", "debug"}), probe);
        ASSERT_TRUE(proxy.waitFor(updaterStarted)) << proxy.err;
        EXPECT_EQ(proxy.err.find("Unclean database shutdown detected!") != std::string::npos,
                  run > 0)
            << proxy.err;
        if (run % 2 == 1) {
            size_t from = proxy.err.find(updaterStarted);
            ASSERT_TRUE(waitForCount(proxy, begun, from, 1 + static_cast<int>(random() % 5)))
                << proxy.err;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        }
        proxy.kill();
        size_t lastBegin = proxy.err.rfind(begun);
        size_t lastCommit = proxy.err.rfind(" Committed transaction ");
        if (lastBegin != std::string::npos &&
            (lastCommit == std::string::npos || lastCommit < lastBegin)) {
            ++killedWithAWriteOpen;
        }

        EXPECT_EQ(readValueOnDisk(db_, "meta", "shutdown-marker"), "0");
        std::optional<std::string> start = readValueOnDisk(db_, "meta", "initial-start-time");
        ASSERT_TRUE(start);
        if (created) {
            EXPECT_EQ(*start, *created) << "written once";
        }
        created = start;
        std::map<std::string, uint64_t> stored = storedCounters(db_);
        for (const auto& [name, value] : previous) {
            EXPECT_GE(stored[name], value) << name << " went back";
        }
        if (!stored.empty()) {
            previous = stored;
        }
    }
    ASSERT_EQ(previous.size(), 20u) << "the updater never wrote";
    EXPECT_GT(previous["sshSessionsTotal"], 0u);
    EXPECT_GT(previous["peakUsersTotal"], 0u);
    RecordProperty("killed_with_a_write_open", killedWithAWriteOpen);
    EXPECT_GT(killedWithAWriteOpen, 0) << "no kill came in the middle of a write";
}

TEST_F(DatabaseProcess, ASecondGatewayOnTheSameFileGivesUpAfterAboutASecond) {
    RunningProxy first(gatewayArgs({"--no-console"}));
    ASSERT_TRUE(first.waitFor("Starting database updater with 30 second interval.")) << first.err;
    ProcessOptions options;
    options.args = gatewayArgs({"--no-console"});
    auto started = std::chrono::steady_clock::now();
    ProcessResult second = runProcess(proxyBinary(), options);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(second.exitStatus, 1) << second.err;
    EXPECT_NE(second.err.find(" ERROR: Failed to open statistics database: " + db_ +
                              " is locked by another process (gave up after 1000 ms)\n"),
              std::string::npos)
        << second.err;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(second.err.find("SSH listener on"), std::string::npos) << "no listener opened";
    EXPECT_TRUE(first.running());
}

TEST_F(DatabaseProcess, ADamagedFileIsRefusedAndLeftAsItWas) {
    std::string damaged = "HALYX counters, written by hand\n" + std::string(5000, '\x7f');
    writeFile(db_, damaged);
    ProcessOptions options;
    options.args = gatewayArgs({"--no-console"});
    ProcessResult result = runProcess(proxyBinary(), options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find(" Opening statistics database: " + db_ + "\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" ERROR: Failed to open statistics database: " + db_ +
                              ": MDB_INVALID: File is not an LMDB file\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(readFile(db_) == damaged) << "the file was changed";
}

}  // namespace
}  // namespace halyx::test
