// The gateway binary as its users meet it: OpenSSH's ssh client in front (and
// asyncssh for requests ssh never sends), a scripted TELNET host or a real
// telnetd behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process_runner.hpp"
#include "support/proxy_process_fixture.hpp"
#include "support/running_proxy.hpp"
#include "support/scripted_telnet_host.hpp"
#include "support/ssh_test_client.hpp"
#include "support/text_match.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr char python[] = "/usr/bin/python3";

std::string shellOutput(const std::string& command) {
    return runShell(command).out;
}

class OpenSshClient : public ProxyProcessFixture {
protected:
    void SetUp() override {
        if (!haveProgram("ssh") || !haveProgram("sshpass")) {
            GTEST_SKIP() << "OpenSSH's ssh and sshpass are needed (scripts/install-deps.sh)";
        }
        ProxyProcessFixture::SetUp();
    }

    std::vector<std::string> sshArgs(const std::string& user, std::vector<std::string> options) {
        // The first value of an option wins: the test's own options come first.
        std::vector<std::string> args = options;
        for (const char* option : {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
                                   "LogLevel=ERROR", "ConnectTimeout=10"}) {
            args.push_back("-o");
            args.push_back(option);
        }
        args.push_back("-p");
        args.push_back(std::to_string(port_));
        args.push_back(user + "@127.0.0.1");
        return args;
    }

    // ssh with a password typed by sshpass; options go before the destination.
    ProcessResult sshWithPassword(const std::string& user, std::vector<std::string> options,
                                  std::vector<std::string> command = {}, std::string input = "",
                                  std::chrono::milliseconds timeout = 20s) {
        std::vector<std::string> args = {
            "-p", "any password",           "ssh", "-o", "PreferredAuthentications=password",
            "-o", "PubkeyAuthentication=no"};
        for (const std::string& arg : sshArgs(user, std::move(options))) {
            args.push_back(arg);
        }
        args.insert(args.end(), command.begin(), command.end());
        ProcessOptions run;
        run.args = args;
        run.stdinText = std::move(input);
        run.timeout = timeout;
        return runProcess("/usr/bin/sshpass", run);
    }
};

TEST_F(OpenSshClient, AnyPasswordLogsInAndTheHostsOutputArrives) {
    ScriptedTelnetHost& host =
        startHost({{sendStep("hello from the host\r\n"), pauseStep(500ms), closeStep()}});
    startProxy(host.address(), {"--no-console"});
    ProcessResult ssh = sshWithPassword("alice", {"-tt"});
    EXPECT_NE(ssh.out.find("hello from the host"), std::string::npos) << ssh.out << ssh.err;
    EXPECT_NE(ssh.out.find("CONNECTION CLOSED (link time"), std::string::npos);
    EXPECT_TRUE(proxy_->waitFor("\"ssh\":password"));
    EXPECT_TRUE(proxy_->waitFor("DETACHED ["));
}

// How a session ended, as ssh's exit status: 0 when the host ended it or the
// user chose Disconnect in the escape menu, 1 for every other end.
TEST_F(OpenSshClient, TheExitStatusTellsHowTheSessionEnded) {
    ScriptedTelnetHost& host =
        startHost({{sendStep("bye\r\n"), pauseStep(300ms), closeStep()}, {sendStep("hi\r\n")}});
    startProxy(host.address(), {"--no-console"});
    ProcessResult hostEnded = sshWithPassword("alice", {"-tt"});
    EXPECT_NE(hostEnded.out.find("CONNECTION CLOSED"), std::string::npos) << hostEnded.err;
    EXPECT_EQ(hostEnded.exitStatus, 0) << hostEnded.err;

    ProcessResult disconnected = sshWithPassword("alice", {"-tt"}, {}, "\x1dx");
    EXPECT_NE(disconnected.out.find(">> DISCONNECTING..."), std::string::npos) << disconnected.err;
    EXPECT_EQ(disconnected.exitStatus, 0) << disconnected.err;
}

// ~B sends a "break" request: the host gets IAC BRK, before the bytes typed
// after it (ssh sends the request at once, the "\r" typed before it may follow
// it), and the session goes on.
TEST_F(OpenSshClient, TildeBreakReachesTheHostAsIacBrkAndTheSessionGoesOn) {
    ScriptedTelnetHost& host =
        startHost({{sendStep("ready\r\n"), expectStep("after"), sendStep("bye\r\n"), closeStep()}});
    startProxy(host.address(), {"--no-console"});
    ProcessResult ssh = sshWithPassword("alice", {"-tt"}, {}, "\r~Bafter");
    EXPECT_NE(ssh.out.find("bye"), std::string::npos) << ssh.out << ssh.err;
    EXPECT_EQ(ssh.exitStatus, 0) << ssh.err;
    std::string received = host.received(0);
    size_t brk = received.find("\xFF\xF3");
    ASSERT_NE(brk, std::string::npos) << received;
    EXPECT_EQ(received.find("\xFF\xF3", brk + 1), std::string::npos) << received;
    EXPECT_LT(brk, received.find("after")) << received;
}

// Requests OpenSSH's client never sends asking for a reply, from asyncssh: a
// break is answered with success and reaches the host in its place; a request
// of nobody's and PuTTY's window probe are refused and send nothing.
TEST_F(OpenSshClient, AsyncsshGetsSuccessForABreakAndFailureForOtherRequests) {
    ProcessOptions probe;
    probe.args = {"-c", "import asyncssh"};
    if (runProcess(python, probe).exitStatus != 0) {
        GTEST_SKIP() << "python3-asyncssh is needed (scripts/install-deps.sh)";
    }
    ScriptedTelnetHost& host =
        startHost({{sendStep("ready\r\n"), expectStep("def"), sendStep("bye\r\n")}});
    startProxy(host.address(), {"--no-console"});
    ProcessOptions client;
    client.args = {std::string(HALYX_SOURCE_DIR) + "/tests/gateway/channel_requests.py",
                   std::to_string(port_)};
    ProcessResult answers = runProcess(python, client);
    EXPECT_EQ(answers.exitStatus, 0) << answers.err;
    EXPECT_EQ(answers.out,
              "break success\n"
              "custom@example.com failure\n"
              "winadj@putty.projects.tartarus.org failure\n")
        << answers.err;
    EXPECT_EQ(host.received(0),
              "abc\xFF\xF3"
              "def");
}

TEST_F(OpenSshClient, ASessionThatCannotReachItsHostEndsWithExitStatusOne) {
    startProxy("127.0.0.1:" + std::to_string(freeTcpPort()), {"--no-console"});
    ProcessResult ssh = sshWithPassword("alice", {"-tt"});
    EXPECT_NE(ssh.out.find("refused"), std::string::npos) << ssh.out << ssh.err;
    EXPECT_EQ(ssh.exitStatus, 1) << ssh.err;
}

TEST_F(OpenSshClient, KeyboardInteractiveAsksNothing) {
    ScriptedTelnetHost& host = startHost({{sendStep("kbd\r\n"), pauseStep(500ms), closeStep()}});
    startProxy(host.address(), {"--no-console"});
    ProcessOptions run;
    run.args = sshArgs("carol", {"-tt", "-o", "PreferredAuthentications=keyboard-interactive", "-o",
                                 "PubkeyAuthentication=no"});
    run.unsetEnv = {"SSH_ASKPASS", "DISPLAY"};
    ProcessResult ssh = runProcess("/usr/bin/ssh", run);
    EXPECT_NE(ssh.out.find("kbd"), std::string::npos) << ssh.err;
    EXPECT_TRUE(proxy_->waitFor("carol@127.0.0.1:"));
    EXPECT_TRUE(proxy_->waitFor("\"ssh\":keyboard-interactive"));
}

TEST_F(OpenSshClient, TwoOfferedKeysAndAPasswordGiveThreeValidateLines) {
    ScriptedTelnetHost& host = startHost({{sendStep("keys\r\n"), pauseStep(500ms), closeStep()}});
    startProxy(host.address(), {"--no-console"});
    std::string k1 = dir_.file("id_one"), k2 = dir_.file("id_two");
    shellOutput("ssh-keygen -q -t ed25519 -N '' -f " + k1 + " && ssh-keygen -q -t ecdsa -N '' -f " +
                k2);
    std::vector<std::string> args = {"-p",
                                     "pw",
                                     "ssh",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-i",
                                     k1,
                                     "-i",
                                     k2,
                                     "-o",
                                     "PreferredAuthentications=publickey,password"};
    for (const std::string& arg : sshArgs("dave", {"-tt"})) {
        args.push_back(arg);
    }
    ProcessOptions run;
    run.args = args;
    ProcessResult ssh = runProcess("/usr/bin/sshpass", run);
    EXPECT_NE(ssh.out.find("keys"), std::string::npos) << ssh.err;
    ASSERT_TRUE(proxy_->waitFor("\"ssh\":password"));
    std::string log = proxy_->err;
    for (const std::string& key : {k1, k2}) {
        std::string listing = shellOutput("ssh-keygen -lf " + key + ".pub");
        std::string fingerprint = listing.substr(listing.find("SHA256:"));
        fingerprint = fingerprint.substr(0, fingerprint.find(' '));
        EXPECT_NE(log.find(fingerprint), std::string::npos) << fingerprint << "\n" << log;
    }
    EXPECT_EQ(countMatches(log, "VALIDATE \\[[0-9a-f]{6}\\] dave@127\\.0\\.0\\.1:[0-9]+ "), 3u);
}

TEST_F(OpenSshClient, EveryHostKeyTypeServesAHandshake) {
    ScriptedTelnetHost& host = startHost({{sendStep("key ok\r\n"), pauseStep(200ms), closeStep()}});
    startProxy(host.address(), {"--no-console", "--cert-ecdsa-bits", "384"});
    const char* algorithms[] = {"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512",
                                "ecdsa-sha2-nistp384"};
    for (const char* algorithm : algorithms) {
        ProcessResult ssh =
            sshWithPassword("eve", {"-tt", "-o", std::string("HostKeyAlgorithms=") + algorithm});
        EXPECT_NE(ssh.out.find("key ok"), std::string::npos) << algorithm << ": " << ssh.err;
    }
}

TEST_F(OpenSshClient, NistP256AndP521KeysAreServedToo) {
    for (const char* bits : {"256", "521"}) {
        TempDir keys;
        int port = freeTcpPort();
        port_ = port;
        ScriptedTelnetHost& host =
            startHost({{sendStep("curve ok\r\n"), pauseStep(200ms), closeStep()}});
        std::vector<std::string> args = {"--ssh-addr",
                                         "127.0.0.1:" + std::to_string(port),
                                         "--cert-dir",
                                         keys.path(),
                                         "--log-dir",
                                         keys.file("log"),
                                         "--telnet-host",
                                         host.address(),
                                         "--no-console",
                                         "--cert-ecdsa-bits",
                                         bits};
        proxy_ = std::make_unique<RunningProxy>(args);
        ASSERT_TRUE(proxy_->waitFor("SSH listener on "));
        ProcessResult ssh = sshWithPassword(
            "eve", {"-tt", "-o", std::string("HostKeyAlgorithms=ecdsa-sha2-nistp") + bits});
        EXPECT_NE(ssh.out.find("curve ok"), std::string::npos) << bits << ": " << ssh.err;
        proxy_.reset();
    }
}

TEST_F(OpenSshClient, ForwardsExecAndSftpAreRefused) {
    ScriptedTelnetHost& host =
        startHost({{sendStep("still here\r\n"), pauseStep(1s), closeStep()}});
    startProxy(host.address(), {"--no-console"});
    // A remote forward fails, the session goes on.
    ProcessResult forward =
        sshWithPassword("frank", {"-o", "LogLevel=INFO", "-tt", "-R", "0:127.0.0.1:9"});
    EXPECT_NE(forward.out.find("still here"), std::string::npos) << forward.err;
    EXPECT_NE(forward.err.find("forwarding failed"), std::string::npos) << forward.err;
    // A stdio forward (a direct-tcpip channel) is refused.
    ProcessResult stdio = sshWithPassword("frank", {"-W", "127.0.0.1:9"});
    EXPECT_NE(stdio.exitStatus, 0);
    // exec ends the connection.
    ProcessResult exec = sshWithPassword("frank", {}, {"ls", "/"});
    EXPECT_NE(exec.exitStatus, 0);
    EXPECT_TRUE(proxy_->waitFor("(Illegal request: exec)"));
    // sftp ends it too.
    ProcessOptions sftp;
    sftp.args = {"-p",
                 "pw",
                 "sftp",
                 "-o",
                 "StrictHostKeyChecking=no",
                 "-o",
                 "UserKnownHostsFile=/dev/null",
                 "-o",
                 "PreferredAuthentications=password",
                 "-o",
                 "PubkeyAuthentication=no",
                 "-P",
                 std::to_string(port_),
                 "frank@127.0.0.1"};
    sftp.stdinText = "ls\n";
    ProcessResult transfer = runProcess("/usr/bin/sshpass", sftp);
    EXPECT_NE(transfer.exitStatus, 0);
    EXPECT_TRUE(proxy_->waitFor("(Illegal request: SFTP)"));
}

// inetutils' telnetd, run by socat for each connection, with a shell instead of login.
class RealTelnetServer : public OpenSshClient {
protected:
    void SetUp() override {
        OpenSshClient::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!haveProgram("socat") || access("/usr/sbin/telnetd", X_OK) != 0) {
            GTEST_SKIP() << "socat and inetutils-telnetd are needed (scripts/install-deps.sh)";
        }
        telnetPort_ = freeTcpPort();
        server_ = "socat TCP-LISTEN:" + std::to_string(telnetPort_) +
                  ",bind=127.0.0.1,reuseaddr,fork EXEC:'/usr/sbin/telnetd -h -E /bin/sh',nofork";
        ASSERT_EQ(runShell(server_ + " >/dev/null 2>&1 &").exitStatus, 0);
        ASSERT_TRUE(waitUntilListening(telnetPort_, 10s)) << "socat never listened";
    }
    // True once a socket of this machine listens on the IPv4 port (read from
    // the kernel's table, so no probe connection starts a server of its own).
    static bool waitUntilListening(int port, std::chrono::milliseconds timeout) {
        char portText[8];
        snprintf(portText, sizeof portText, ":%04X", port);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream table("/proc/net/tcp");
            std::string line;
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                if (local.ends_with(portText) && state == "0A") {  // 0A: LISTEN
                    return true;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string prompt() const { return geteuid() == 0 ? "# " : "$ "; }
    void TearDown() override {
        if (!server_.empty()) {
            runShell("pkill -f \"" + server_.substr(0, server_.find(' ', 30)) + "\"");
        }
    }
    int telnetPort_ = 0;
    std::string server_;
};

TEST_F(RealTelnetServer, AUserTypesACommandAndTheTerminalTypeReachesTheHost) {
    startProxy("127.0.0.1:" + std::to_string(telnetPort_), {"--no-console"});
    ProcessOptions run;
    run.args = {"-p",
                "pw",
                "ssh",
                "-o",
                "PreferredAuthentications=password",
                "-o",
                "PubkeyAuthentication=no"};
    for (const std::string& arg : sshArgs("grace", {"-tt"})) {
        run.args.push_back(arg);
    }
    run.env["TERM"] = "vt220";
    // Typed once the shell prompts, as a user would: what arrives before the
    // host's terminal is set up may be flushed by it. The pause lets telnetd
    // pass the answer on before the shell exits: it ends at its child's exit
    // without reading what is left on its pseudo-terminal.
    run.stdinText = "echo sum=$((40+2)) term=$TERM; sleep 1\rexit\r";
    run.stdinAfter = prompt();
    run.timeout = 20s;
    ProcessResult ssh = runProcess("/usr/bin/sshpass", run);
    EXPECT_NE(ssh.out.find("sum=42 term=vt220"), std::string::npos) << ssh.out << ssh.err;
    EXPECT_NE(ssh.out.find("CONNECTION CLOSED (link time"), std::string::npos);
}

TEST_F(RealTelnetServer, TheWindowSizeAndItsChangesReachTheHost) {
    startProxy("127.0.0.1:" + std::to_string(telnetPort_), {"--no-console"});
    SshTestClient client;
    ASSERT_EQ(client.connect(port_), "");
    ASSERT_EQ(client.openSession(true, "xterm", 100, 30), "");
    ASSERT_EQ(client.requestShell(), "");
    ASSERT_NE(client.readUntil(prompt(), 10s).find(prompt()), std::string::npos)
        << client.received();
    ASSERT_TRUE(client.write("stty size\r"));
    EXPECT_NE(client.readUntil("30 100", 5s).find("30 100"), std::string::npos)
        << client.received();
    ASSERT_EQ(client.changeWindowSize(132, 43), "");
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client.write("stty size\r"));
    EXPECT_NE(client.readUntil("43 132", 5s).find("43 132"), std::string::npos)
        << client.received();
}

}  // namespace
}  // namespace halyx::test
