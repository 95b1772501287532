// Host key files across starts that end in the middle of writing one: the
// next start never finds half a key of its own making.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_facts.hpp"
#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"

namespace halyx::test {
namespace {

const char* const keyFiles[] = {"ssh_host_ed25519_key.pem", "ssh_host_rsa_key.pem",
                                "ssh_host_ecdsa_key.pem"};

std::vector<std::string> gatewayArgs(const TempDir& dir) {
    return {"--ssh-addr", "127.0.0.1:0",   "--no-console",  "--cert-dir", dir.path(),
            "--log-dir",  dir.file("log"), "--telnet-host", "127.0.0.1:1"};
}

// Runs the gateway with a limit on the size of the files it writes: the write
// that crosses it ends the process with SIGXFSZ, as a crash in the middle of
// the write would. Returns the signal that ended it (0 when it exited).
int runWithFileSizeLimit(const std::vector<std::string>& args, rlim_t limit) {
    std::vector<std::string> argStrings{proxyBinary()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        rlimit size{limit, limit};
        rlimit noCore{0, 0};
        int devNull = ::open("/dev/null", O_RDWR);
        if (setrlimit(RLIMIT_FSIZE, &size) != 0 || setrlimit(RLIMIT_CORE, &noCore) != 0 ||
            devNull < 0 || dup2(devNull, 0) < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(HostKeyFiles, AStartKilledWhileWritingAKeyLeavesNothingTheNextStartFailsOn) {
    TempDir dir;
    // An Ed25519 key's PEM text is about 120 bytes: the first key is cut.
    ASSERT_EQ(runWithFileSizeLimit(gatewayArgs(dir), 64), SIGXFSZ);
    for (const char* name : keyFiles) {
        EXPECT_FALSE(exists(dir.file(name))) << name << " holds a part of a key";
    }

    RunningProxy next(gatewayArgs(dir));
    ASSERT_TRUE(next.waitFor(" SSH listener on 127.0.0.1:0\n")) << next.err;
    EXPECT_NE(next.err.find("New ED25519 host key (256-bit) generated at " + dir.file(keyFiles[0]) +
                            "\n"),
              std::string::npos)
        << next.err;
    next.kill();
    for (const char* name : keyFiles) {
        EXPECT_EQ(modeOf(dir.file(name)), 0600u) << name;
    }

    // A later start reads the keys: nothing is generated again, and the
    // temporary file the killed start left does not stand in the way.
    RunningProxy again(gatewayArgs(dir));
    ASSERT_TRUE(again.waitFor(" SSH listener on 127.0.0.1:0\n")) << again.err;
    EXPECT_EQ(again.err.find("host key"), std::string::npos) << again.err;
    again.kill();
    size_t keysThere = 0;
    for (const std::string& name : namesIn(dir.path())) {
        if (name.find("_key.pem") != std::string::npos && name.front() != '.') {
            ++keysThere;
        }
    }
    EXPECT_EQ(keysThere, 3u);
}

TEST(HostKeyFiles, AKilledRsaWriteKeepsTheEd25519KeyWrittenBeforeIt) {
    TempDir dir;
    // Room for the Ed25519 key, not for the 1.7 KB of the RSA key.
    ASSERT_EQ(runWithFileSizeLimit(gatewayArgs(dir), 512), SIGXFSZ);
    std::string ed25519 = readFile(dir.file(keyFiles[0]));
    EXPECT_NE(ed25519.find("-----END PRIVATE KEY-----\n"), std::string::npos) << ed25519;
    EXPECT_FALSE(exists(dir.file(keyFiles[1])));

    RunningProxy next(gatewayArgs(dir));
    ASSERT_TRUE(next.waitFor(" SSH listener on 127.0.0.1:0\n")) << next.err;
    EXPECT_EQ(next.err.find("New ED25519 host key"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("New RSA host key (2048-bit) generated at "), std::string::npos)
        << next.err;
    next.kill();
    EXPECT_EQ(readFile(dir.file(keyFiles[0])), ed25519);
}

// A key file cut short by something else is really bad: the start ends with
// the key's error and leaves the file for the operator to look at.
TEST(HostKeyFiles, ATruncatedKeyFileFoundAtTheStartIsStillFatalAndLeftAsItIs) {
    TempDir dir;
    {
        RunningProxy first(gatewayArgs(dir));
        ASSERT_TRUE(first.waitFor(" SSH listener on 127.0.0.1:0\n")) << first.err;
    }
    std::string whole = readFile(dir.file(keyFiles[0]));
    std::string cut = whole.substr(0, whole.size() / 2);
    writeFile(dir.file(keyFiles[0]), cut);
    ProcessOptions options;
    options.args = gatewayArgs(dir);
    ProcessResult result = runProcess(proxyBinary(), options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("ERROR: Ed25519 host key error: failed to parse private key: "),
              std::string::npos)
        << result.err;
    EXPECT_EQ(readFile(dir.file(keyFiles[0])), cut);
}

}  // namespace
}  // namespace halyx::test
