// Later steps of the start: the session log directory, the start message, the
// listener lines, the default target check and the final wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "startup/version.hpp"
#include "support/file_facts.hpp"
#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx {
namespace {

using test::modeOf;

test::ProcessResult runPlain(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.args = args;
    options.unsetEnv = {"PROXY_FORCE_UTF8", "PROXY_FORCE_NO_UTF8"};
    return test::runProcess(test::proxyBinary(), options);
}

// A loopback port nobody listens on at the moment.
int unusedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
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

TEST(StartupLogDirectory, IsCreatedWithExactlyItsPermissionUnlessNoLogAndNoConsoleLog) {
    test::TempDir dir;
    // The umask would leave 0700; the directory and its new parents get 0750 all the same.
    mode_t savedUmask = umask(077);
    test::ProcessResult made = runPlain({"--cert-dir", dir.path(), "--log-dir", dir.file("a/b"),
                                         "--log-dir-perm", "750", "--telnet-host", "a@b:1"});
    umask(savedUmask);
    EXPECT_EQ(made.exitStatus, 1);
    EXPECT_EQ(made.out, "");
    ASSERT_TRUE(std::filesystem::is_directory(dir.file("a/b")));
    EXPECT_EQ(modeOf(dir.file("a")), 0750u);
    EXPECT_EQ(modeOf(dir.file("a/b")), 0750u);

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

// The database opens while records still go to standard error; then the
// console log takes them, before the address lists are loaded and the
// listeners open.
TEST(StartupRun, TheDatabaseOpensBeforeTheConsoleLogWhichComesBeforeTheListsAndListeners) {
    test::TempDir dir;
    test::writeFile(dir.file("black.list"), "192.0.2.1\n");
    test::RunningProxy proxy({"--ssh-addr", "127.0.0.1:0", "--no-console", "--cert-dir", dir.path(),
                              "--log-dir", dir.file("log"), "--db-file", dir.file("stats.db"),
                              "--console-log", "noquiet", "--blacklist", dir.file("black.list")});
    ASSERT_TRUE(proxy.waitFor(" SSH listener on 127.0.0.1:0\n")) << proxy.out << proxy.err;
    EXPECT_NE(proxy.err.find(" Opening statistics database: " + dir.file("stats.db") + "\n"),
              std::string::npos)
        << proxy.err;
    EXPECT_EQ(proxy.err.find("Blacklist:"), std::string::npos) << proxy.err;
    size_t requested =
        proxy.out.find(" Console logging requested (not suppressing console output)\r\n");
    size_t loaded = proxy.out.find(" Blacklist: 1 entry loaded [" + dir.file("black.list") + "]\n");
    size_t listener = proxy.out.find(" SSH listener on 127.0.0.1:0\n");
    EXPECT_NE(requested, std::string::npos) << proxy.out;
    EXPECT_LT(requested, loaded) << proxy.out;
    EXPECT_LT(loaded, listener) << proxy.out;

    std::string logged;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("log"))) {
        if (entry.path().filename() == "console.log") {
            logged = test::readFile(entry.path());
        }
    }
    EXPECT_EQ(logged.find("Opening statistics database"), std::string::npos) << logged;
    EXPECT_NE(logged.find(" Blacklist: 1 entry loaded ["), std::string::npos) << logged;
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
        " ERROR: Could not parse default TELNET target: address bbs.example: missing port in "
        "address\n");
    EXPECT_NE(listener, std::string::npos) << result.err;
    EXPECT_NE(fatal, std::string::npos) << result.err;
    EXPECT_LT(listener, fatal);
}

// A service name as the default target's port: only host and port are split at
// the start, and every connection then reports the port.
TEST(StartupRun, AServiceNameAsTheDefaultPortStartsAndEachConnectionReportsIt) {
    test::TempDir dir;
    const std::string port = std::to_string(unusedLoopbackPort());
    test::RunningProxy proxy({"--ssh-addr", "127.0.0.1:" + port, "--no-console", "--cert-dir",
                              dir.path(), "--log-dir", dir.file("log"), "--telnet-host",
                              "127.0.0.1:telnet"});
    ASSERT_TRUE(proxy.waitFor(" Default TELNET target: 127.0.0.1:telnet\n")) << proxy.err;
    EXPECT_TRUE(proxy.running());
    test::SshTestClient client;
    client.connect(std::stoi(port));  // admitted, then closed before registration
    EXPECT_TRUE(proxy.waitFor(" Error parsing default TELNET target: invalid port: telnet\n"))
        << proxy.err;
    EXPECT_TRUE(proxy.running());
    EXPECT_EQ(proxy.err.find("Could not parse default TELNET target"), std::string::npos);
    proxy.kill();
}

}  // namespace
}  // namespace halyx
