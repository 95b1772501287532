// Later steps of the start: the session log directory, the start message, the
// listener lines, the default target check and the final wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "startup/version.hpp"
#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"

namespace halyx {
namespace {

test::ProcessResult runPlain(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.args = args;
    options.unsetEnv = {"PROXY_FORCE_UTF8", "PROXY_FORCE_NO_UTF8"};
    return test::runProcess(test::proxyBinary(), options);
}

TEST(StartupLogDirectory, ADirectoryThatCannotBeMadeDisablesSessionLogsAndTheStartGoesOn) {
    test::TempDir dir;
    test::writeFile(dir.file("plain"), "not a directory");
    // The at sign ends the start at a later step, which shows the sequence went on.
    test::ProcessResult result = runPlain(
        {"--cert-dir", dir.path(), "--log-dir", dir.file("plain/log"), "--telnet-host", "a@b:1"});
    EXPECT_EQ(result.exitStatus, 1);
    std::string lines = std::string(" ERROR: Failed to create session log directory: mkdir ") +
                        dir.file("plain") + ": Not a directory\r\n";
    size_t first = result.out.find(lines);
    ASSERT_NE(first, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(" Session logging disabled.\r\n", first), first + lines.size() + 19)
        << result.out;
    EXPECT_NE(result.err.find("ERROR: --telnet-host cannot contain a username"), std::string::npos);
}

TEST(StartupLogDirectory, IsCreatedWithItsPermissionUnlessNoLogAndNoConsoleLog) {
    test::TempDir dir;
    test::ProcessResult made = runPlain({"--cert-dir", dir.path(), "--log-dir", dir.file("a/b"),
                                         "--log-dir-perm", "700", "--telnet-host", "a@b:1"});
    EXPECT_EQ(made.exitStatus, 1);
    EXPECT_EQ(made.out, "");
    ASSERT_TRUE(std::filesystem::is_directory(dir.file("a/b")));
    EXPECT_EQ(std::filesystem::status(dir.file("a/b")).permissions(),
              std::filesystem::perms::owner_all);

    test::ProcessResult skipped =
        runPlain({"--cert-dir", dir.path(), "--log-dir", dir.file("never"), "--no-log",
                  "--telnet-host", "a@b:1"});
    EXPECT_EQ(skipped.exitStatus, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("never")));
}

// A complete start: host keys generated into the temporary directory.
TEST(StartupRun, WithoutConsoleLogsTheListenersAndTargetsThenBlocks) {
    test::TempDir dir;
    test::RunningProxy proxy({"--ssh-addr", "127.0.0.1:0", "--no-console", "--cert-dir", dir.path(),
                              "--log-dir", dir.file("log"), "--alt-host", "bob@10.0.0.1:23"});
    const std::string disabled =
        " Interactive admin console is disabled; no input will be accepted!\r\n";
    bool started = proxy.waitFor(disabled);
    ASSERT_TRUE(started) << proxy.out << proxy.err;
    EXPECT_TRUE(proxy.running()) << "the main task blocks for ever";
    proxy.waitFor("Alt target: ");
    EXPECT_NE(proxy.err.find(" " + versionLine() + "\r\n"), std::string::npos) << proxy.err;
    size_t listener = proxy.err.find(" SSH listener on 127.0.0.1:0\n");
    size_t target = proxy.err.find(" Default TELNET target: 127.0.0.1:6180\n");
    size_t alt = proxy.err.find(" Alt target: 10.0.0.1:23 [bob]\n");
    EXPECT_NE(listener, std::string::npos) << proxy.err;
    EXPECT_NE(target, std::string::npos) << proxy.err;
    EXPECT_NE(alt, std::string::npos) << proxy.err;
    EXPECT_LT(listener, target);
    EXPECT_LT(target, alt);
    EXPECT_EQ(proxy.err.find("Starting proxy"), std::string::npos)
        << "no start message without the console";
    proxy.kill();
}

// A complete start: host keys generated into the temporary directory.
TEST(StartupRun, WithConsoleAnnouncesTheStartWithThePid) {
    test::TempDir dir;
    test::RunningProxy proxy({"--ssh-addr", "127.0.0.1:0", "--cert-dir", dir.path(), "--log-dir",
                              dir.file("log"), "--telnet-host", "/nonexistent/telnet.sock"});
    const std::string start =
        " Starting proxy [PID " + std::to_string(proxy.pid()) + "] - Type '?' for help\n";
    bool started = proxy.waitFor(start);
    ASSERT_TRUE(started) << proxy.out << proxy.err;
    // A socket path passes the default target check.
    EXPECT_TRUE(proxy.waitFor(" Default TELNET target: /nonexistent/telnet.sock\n")) << proxy.err;
    EXPECT_TRUE(proxy.running());
    EXPECT_EQ(proxy.out.find("Interactive admin console is disabled"), std::string::npos);
    proxy.kill();
}

// A complete start: host keys generated into the temporary directory.
TEST(StartupRun, ADefaultTargetWithoutPortFailsAfterTheListenersStarted) {
    test::TempDir dir;
    test::ProcessResult result =
        runPlain({"--ssh-addr", "127.0.0.1:0", "--no-console", "--cert-dir", dir.path(),
                  "--log-dir", dir.file("log"), "--telnet-host", "bbs.example"});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    size_t listener = result.err.find(" SSH listener on 127.0.0.1:0\n");
    size_t fatal = result.err.find(
        " ERROR: Could not parse default TELNET target: failed to split host port: address "
        "bbs.example: missing port in address\n");
    EXPECT_NE(listener, std::string::npos) << result.err;
    EXPECT_NE(fatal, std::string::npos) << result.err;
    EXPECT_LT(listener, fatal);
}

}  // namespace
}  // namespace halyx
