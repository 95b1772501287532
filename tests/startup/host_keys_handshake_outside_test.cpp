// SSH handshakes with the host keys: a libssh server given the keys as the
// gateway gives them, and a client that insists on one host key algorithm.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gateway/ssh/host_key_libssh.hpp"
#include "logging/process_logger.hpp"
#include "process/settings.hpp"
#include "startup/host_keys.hpp"
#include "startup/host_keys_tools.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using test::field;
using test::firstLine;
using test::runTool;
using test::runToolOk;
using test::TempDir;
using test::writeFile;

struct BindFree {
    void operator()(ssh_bind bind) const { ssh_bind_free(bind); }
};
struct SessionFree {
    void operator()(ssh_session session) const { ssh_free(session); }
};
using BindPtr = std::unique_ptr<std::remove_pointer_t<ssh_bind>, BindFree>;
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

// What the server saw. `settled` is fulfilled once the key exchange has
// succeeded or failed; the client waits for it before it goes, or the server
// may meet a closed socket while it still finishes the exchange.
struct ServerOutcome {
    bool keyExchangeDone = false;
    std::string error;
    std::promise<void> settled;
};

// Fulfils the outcome's promise when the key exchange part of the server ends.
struct SettleOnExit {
    ServerOutcome& outcome;
    bool done = false;
    void settle() {
        if (!done) {
            done = true;
            outcome.settled.set_value();
        }
    }
    ~SettleOnExit() { settle(); }
};

// The server's side of one connection on fd (which it takes over): the key
// exchange with the host keys, then default answers until the client goes.
void serveOneConnection(const std::vector<HostKey>& hostKeys, int fd, ServerOutcome& outcome) {
    SettleOnExit settle{outcome};
    BindPtr bind(ssh_bind_new());
    bool processConfig = false;
    ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
    for (const HostKey& hostKey : hostKeys) {
        Result<SshKeyPtr> key = importHostKey(hostKey);
        if (!key) {
            outcome.error = "import: " + key.error().message;
            close(fd);
            return;
        }
        // The bind takes the key over.
        if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key->release()) !=
            SSH_OK) {
            outcome.error = "bind refused the key: " + std::string(ssh_get_error(bind.get()));
            close(fd);
            return;
        }
    }
    SessionPtr session(ssh_new());
    long timeoutSeconds = 20;  // a test that goes wrong fails instead of hanging
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    if (ssh_bind_accept_fd(bind.get(), session.get(), fd) != SSH_OK) {
        outcome.error = "accept: " + std::string(ssh_get_error(bind.get()));
        close(fd);
        return;
    }
    if (ssh_handle_key_exchange(session.get()) != SSH_OK) {
        outcome.error = "key exchange: " + std::string(ssh_get_error(session.get()));
        return;
    }
    outcome.keyExchangeDone = true;
    settle.settle();
    while (ssh_message message = ssh_message_get(session.get())) {
        ssh_message_reply_default(message);
        ssh_message_free(message);
    }
}

// The fingerprint OpenSSH shows for the host key: ssh-keygen derives the
// public key from a private key file it can read (the PEM file for RSA and
// ECDSA, the OpenSSH container for Ed25519) and fingerprints it.
std::string opensshFingerprint(const TempDir& dir, const HostKey& key) {
    std::string privateFile = dir.file("for-ssh-keygen");
    std::string publicFile = privateFile + ".pub";
    writeFile(privateFile, key.libsshPrivateKey);
    chmod(privateFile.c_str(), 0600);
    writeFile(publicFile, runToolOk("ssh-keygen", {"-y", "-f", privateFile}));
    return field(firstLine(runToolOk("ssh-keygen", {"-l", "-E", "sha256", "-f", publicFile})), 1);
}

class HostKeyHandshake : public ::testing::Test {
protected:
    void SetUp() override {
        savedSettings_ = settings;
        setLogDestination(LogDestination{});
    }
    void TearDown() override {
        setLogDestination(defaultLogDestination());
        settings = savedSettings_;
    }

    // The three host keys of a listener, the ECDSA one on the given curve.
    std::vector<HostKey> listenerKeys(uint32_t ecdsaBits) {
        settings.certECDSABits = ecdsaBits;
        std::vector<HostKey> keys;
        const std::pair<std::string, std::string> files[] = {
            {"ssh_host_ed25519_key.pem", "ed25519"},
            {"ssh_host_rsa_key.pem", "rsa"},
            {"ecdsa" + std::to_string(ecdsaBits) + ".pem", "ecdsa"},
        };
        for (const auto& [name, keyType] : files) {
            Result<HostKey> key = loadOrCreateHostKey(dir_.file(name), keyType);
            EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().message);
            if (key.ok()) {
                keys.push_back(*key);
            }
        }
        return keys;
    }

    const HostKey& keyOfType(const std::vector<HostKey>& keys, const std::string& sshKeyType) {
        for (const HostKey& key : keys) {
            if (key.sshKeyType == sshKeyType) {
                return key;
            }
        }
        ADD_FAILURE() << "no key of type " << sshKeyType;
        return keys.front();
    }

    TempDir dir_;

private:
    Settings savedSettings_;
};

struct AlgorithmCase {
    const char* algorithm;   // what the client insists on
    const char* sshKeyType;  // the key that must serve it
    uint32_t ecdsaBits;
};

constexpr AlgorithmCase algorithmCases[] = {
    {"ssh-ed25519", "ssh-ed25519", 256},
    {"rsa-sha2-256", "ssh-rsa", 256},
    {"rsa-sha2-512", "ssh-rsa", 256},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", 256},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", 384},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", 521},
};

// The client's view of the server's host key after a key exchange: its type
// and its SHA-256 fingerprint, or an error text.
struct ClientView {
    std::string error;
    std::string keyType;
    std::string fingerprint;
};

ClientView libsshClientHandshake(int fd, const char* algorithm, std::future<void> serverSettled) {
    ClientView view;
    SessionPtr client(ssh_new());
    bool processConfig = false;
    long timeoutSeconds = 20;
    ssh_options_set(client.get(), SSH_OPTIONS_HOST, "halyx-test");
    ssh_options_set(client.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_options_set(client.get(), SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    ssh_options_set(client.get(), SSH_OPTIONS_FD, &fd);  // left open by ssh_free
    if (ssh_options_set(client.get(), SSH_OPTIONS_HOSTKEYS, algorithm) != SSH_OK) {
        view.error = "client refused the algorithm";
        return view;
    }
    if (ssh_connect(client.get()) != SSH_OK) {
        view.error = "connect: " + std::string(ssh_get_error(client.get()));
        return view;
    }
    ssh_key serverKey = nullptr;
    if (ssh_get_server_publickey(client.get(), &serverKey) != SSH_OK) {
        view.error = "no server key";
        return view;
    }
    view.keyType = ssh_key_type_to_char(ssh_key_type(serverKey));
    unsigned char* hash = nullptr;
    size_t hashLength = 0;
    if (ssh_get_publickey_hash(serverKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) == 0) {
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
        view.fingerprint = text;
        ssh_string_free_char(text);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(serverKey);
    serverSettled.wait_for(std::chrono::seconds(30));
    ssh_disconnect(client.get());
    return view;
}

TEST_F(HostKeyHandshake, LibsshClientCompletesTheKeyExchangeWithEachHostKeyAlgorithm) {
    for (const AlgorithmCase& c : algorithmCases) {
        SCOPED_TRACE(c.algorithm);
        std::vector<HostKey> keys = listenerKeys(c.ecdsaBits);
        ASSERT_EQ(keys.size(), 3u);
        const HostKey& served = keyOfType(keys, c.sshKeyType);

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ServerOutcome outcome;
        std::future<void> serverSettled = outcome.settled.get_future();
        std::thread server(serveOneConnection, std::cref(keys), fds[0], std::ref(outcome));
        ClientView view = libsshClientHandshake(fds[1], c.algorithm, std::move(serverSettled));
        // A client keeps a descriptor passed with SSH_OPTIONS_FD open; its
        // close is what ends the server's wait for messages.
        EXPECT_EQ(close(fds[1]), 0);
        server.join();
        // The server's session closed the descriptor it was given.
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);

        EXPECT_EQ(view.error, "");
        EXPECT_TRUE(outcome.keyExchangeDone) << outcome.error;
        EXPECT_EQ(view.keyType, c.sshKeyType);
        EXPECT_EQ(view.fingerprint, served.fingerprint);
        EXPECT_EQ(view.fingerprint, opensshFingerprint(dir_, served));
    }
}

// A listening loopback socket on a free port.
int listenOnLoopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Accepts one connection (waiting at most 30 seconds) and serves it.
void acceptAndServe(int listener, const std::vector<HostKey>& keys, ServerOutcome& outcome) {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) {
        outcome.error = "no connection came";
        return;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        outcome.error = "accept failed";
        return;
    }
    serveOneConnection(keys, fd, outcome);
}

TEST_F(HostKeyHandshake, OpenSSHClientVerifiesEachHostKeyAlgorithm) {
    for (const AlgorithmCase& c : algorithmCases) {
        SCOPED_TRACE(c.algorithm);
        std::vector<HostKey> keys = listenerKeys(c.ecdsaBits);
        ASSERT_EQ(keys.size(), 3u);
        const HostKey& served = keyOfType(keys, c.sshKeyType);

        uint16_t port = 0;
        int listener = listenOnLoopback(port);
        ASSERT_GE(listener, 0);
        ServerOutcome outcome;
        std::thread server(acceptAndServe, listener, std::cref(keys), std::ref(outcome));
        test::ProcessResult ssh =
            runTool("ssh", {"-v", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                            "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=20", "-o",
                            std::string("HostKeyAlgorithms=") + c.algorithm, "-p",
                            std::to_string(port), "probe@127.0.0.1", "true"});
        server.join();
        close(listener);

        EXPECT_TRUE(outcome.keyExchangeDone) << outcome.error;
        // OpenSSH prints the key before it checks the server's signature, and
        // "SSH2_MSG_NEWKEYS received" only after a good one.
        EXPECT_NE(ssh.err.find("Server host key: " + std::string(c.sshKeyType) + " " +
                               served.fingerprint),
                  std::string::npos)
            << ssh.err;
        EXPECT_NE(ssh.err.find("SSH2_MSG_NEWKEYS received"), std::string::npos) << ssh.err;
    }
}

}  // namespace
}  // namespace halyx
