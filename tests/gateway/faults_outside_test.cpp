// The gateway binary under faults that need the system's own tools: here a
// log directory on a small file system of its own (a tmpfs mounted in a user
// and mount namespace) that fills up while sessions run.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/fault_fixture.hpp"
#include "support/text_match.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

constexpr char unshare[] = "/usr/bin/unshare";
constexpr size_t fileSystemSize = 256 << 10;

class LogFileSystemFaults : public FaultFixture {
protected:
    void SetUp() override {
        FaultFixture::SetUp();
        ProcessOptions probe;
        probe.args = {"--user",  "--map-root-user",
                      "--mount", "/bin/sh",
                      "-c",      "mount -t tmpfs -o size=64k probe /mnt"};
        ProcessResult tried = runProcess(unshare, probe);
        if (tried.exitStatus != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted in a user and mount namespace here: "
                         << tried.err;
        }
    }

    // Starts the gateway with its log directory on a tmpfs of its own; the
    // test sees that file system through the process's root.
    void startOnSmallFileSystem(std::vector<std::string> extra) {
        std::filesystem::create_directories(logDir());
        std::vector<std::string> args = {
            "--user",
            "--map-root-user",
            "--mount",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o size=" + std::to_string(fileSystemSize) +
                " halyx-log \"$0\" && exec \"$@\"",
            logDir(),
            proxyBinary()};
        for (const std::string& arg : proxyArgs(std::move(extra))) {
            args.push_back(arg);
        }
        proxy_ = std::make_unique<RunningProxy>(args, unshare);
        ASSERT_TRUE(proxy_->waitFor("SSH listener on ")) << proxy_->out << proxy_->err;
        logView_ = "/proc/" + std::to_string(proxy_->pid()) + "/root" + logDir();
    }
};

TEST_F(LogFileSystemFaults, AFullLogFileSystemIsReportedAndSessionsGoOnAndLogAgainOnceThereIsRoom) {
    const std::string flood = floodBytes(1 << 20);
    ScriptedTelnetHost& flooding = startHost({{expectStep("go"), sendStep(flood), closeStep()}});
    startOnSmallFileSystem({"--alt-host", "victim@" + flooding.address()});
    auto ann = login("ann");
    EXPECT_TRUE(echoes(*ann, "before"));
    // Half of the file system is taken by a file of the test's own.
    const std::string filler = logView() + "/filler";
    writeFile(filler, std::string(fileSystemSize / 2, 'f'));

    auto victim = login("victim", "");
    const std::string id = idOf("victim");
    ASSERT_TRUE(victim->write("go"));
    std::string seen = victim->readUntilClosed(20s);
    size_t report = seen.find("\r\nCONNECTION CLOSED (link time ");
    ASSERT_NE(report, std::string::npos) << "the session was cut";
    EXPECT_TRUE(seen.substr(0, report) == flood) << "the user got the whole flood";
    EXPECT_TRUE(proxy_->waitFor("Error writing to log for " + id + ": No space left on device"))
        << proxy_->err;
    EXPECT_TRUE(echoes(*ann, "while-full"));
    victim->disconnect();
    ASSERT_TRUE(proxy_->waitFor("TEARDOWN [" + id + "]"));

    // The victim's log holds a whole beginning of its session, nothing else.
    std::string log = sessionLog(id);
    size_t header = log.find(" Connection sharing username: '");
    ASSERT_NE(header, std::string::npos) << log.substr(0, 400);
    std::string body = log.substr(log.find("\r\n", header) + 2);
    EXPECT_GT(body.size(), 32u << 10);
    EXPECT_TRUE(body == ("go" + flood).substr(0, body.size())) << "the log holds a hole or garbage";

    // Once there is room again, sessions are logged whole.
    std::filesystem::remove(filler);
    EXPECT_TRUE(echoes(*ann, "after"));
    ann->disconnect();
    SessionLogParts annLog = finishedLog(idOf("ann"));
    EXPECT_TRUE(annLog.complete) << sessionLog(idOf("ann"));
    EXPECT_TRUE(annLog.body.starts_with("ready\r\nbeforebefore")) << annLog.body;
    EXPECT_TRUE(annLog.body.ends_with("afterafter")) << annLog.body;
    auto bob = login("bob");
    EXPECT_TRUE(echoes(*bob, "logged"));
    bob->disconnect();
    SessionLogParts bobLog = finishedLog(idOf("bob"));
    EXPECT_TRUE(bobLog.complete);
    EXPECT_EQ(bobLog.body, "ready\r\nloggedlogged");

    ASSERT_TRUE(proxy_->waitForCount("TEARDOWN [", 3));
    proxy_->writeStdin("q\n");
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->err;
    EXPECT_NE(proxy_->err.find("All connections closed. Exiting.\r\n"), std::string::npos);
}

}  // namespace
}  // namespace halyx::test
