// The real tools the host key tests check against: openssl and ssh-keygen.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "host_keys/host_key_ssh_wire.hpp"
#include "support/process_runner.hpp"

namespace halyx::test {

inline ProcessResult runTool(const std::string& program, std::vector<std::string> args) {
    ProcessOptions options;
    options.args = std::move(args);
    options.timeout = std::chrono::seconds(60);
    return runProcess("/usr/bin/" + program, options);
}

// Runs the tool and fails the test when it does not succeed.
inline std::string runToolOk(const std::string& program, std::vector<std::string> args) {
    std::string shown = program;
    for (const std::string& arg : args) {
        shown += " " + arg;
    }
    ProcessResult result = runTool(program, std::move(args));
    EXPECT_EQ(result.exitStatus, 0) << shown << "\n" << result.err;
    return result.out;
}

inline std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

inline std::string field(const std::string& line, int index) {
    std::istringstream words(line);
    std::string word;
    for (int i = 0; i <= index && words >> word; ++i) {
    }
    return word;
}

// The public key blob ssh-keygen derives from a private key file. ssh-keygen
// refuses private key files that others may read.
inline std::string sshKeygenPublicBlob(const std::string& privateKeyFile) {
    chmod(privateKeyFile.c_str(), 0600);
    std::string line = firstLine(runToolOk("ssh-keygen", {"-y", "-f", privateKeyFile}));
    return decodeBase64(field(line, 1)).value_or("");
}

// The SHA256 fingerprint ssh-keygen shows for a key file.
inline std::string sshKeygenFingerprint(const std::string& keyFile) {
    chmod(keyFile.c_str(), 0600);
    return field(firstLine(runToolOk("ssh-keygen", {"-l", "-E", "sha256", "-f", keyFile})), 1);
}

inline uint32_t permissionBits(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return 0xFFFFFFFF;
    }
    return info.st_mode & 07777;
}

}  // namespace halyx::test
