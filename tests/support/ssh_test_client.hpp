// A blocking SSH client on libssh's client API, for end-to-end tests.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halyx::test {

struct SshClientOptions {
    std::string user = "alice";
    std::string password = "secret";
    bool keyboardInteractive = false;         // instead of password
    std::vector<std::string> publicKeyFiles;  // private keys offered first (refused by the gateway)
    std::string hostKeyAlgorithms;            // empty: libssh's default
    std::string host = "127.0.0.1";           // the gateway's address
    std::string bindAddress;  // the client's own address; empty: the system's choice
};

class SshTestClient {
public:
    SshTestClient() = default;
    ~SshTestClient();
    SshTestClient(const SshTestClient&) = delete;
    SshTestClient& operator=(const SshTestClient&) = delete;

    // Connects and authenticates; returns an error text, empty on success.
    std::string connect(int port, const SshClientOptions& options = {});
    // Opens a session channel; with pty, asks for a pty of the given type and size.
    std::string openSession(bool pty = true, const std::string& term = "xterm", int width = 80,
                            int height = 24);
    std::string requestShell();
    std::string requestExec(const std::string& command);
    std::string requestSubsystem(const std::string& name);
    std::string changeWindowSize(int width, int height);

    // Writes bytes to the channel.
    bool write(const std::string& bytes);
    // Reads until the output contains needle or the time is up; returns all read so far.
    std::string readUntil(const std::string& needle,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until at least totalBytes have been received in all (or the time is up).
    std::string readAtLeast(size_t totalBytes,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the channel is closed by the server (or the time is up).
    std::string readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads what arrives within the time.
    std::string readFor(std::chrono::milliseconds time);
    bool channelClosed();
    bool sessionConnected();
    void closeChannel();
    void disconnect();

    ssh_session session() { return session_; }
    ssh_channel channel() { return channel_; }
    const std::string& received() const { return received_; }
    // The "exit-status" the server sent for the session channel; absent until
    // one arrived. (libssh's own getter fails once the server disconnected.)
    std::optional<int> exitStatus() const { return exitStatus_; }

    // Called by the channel's callbacks.
    void takeData(const char* data, uint32_t length) { received_.append(data, length); }
    void takeExitStatus(int status) { exitStatus_ = status; }

private:
    bool readSome(std::chrono::milliseconds timeout);

    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
    // Data is taken as it arrives: libssh refuses to hand out what it buffered
    // once the server has disconnected, which would hide a last notice.
    ssh_channel_callbacks_struct callbacks_{};
    std::string received_;
    std::optional<int> exitStatus_;
};

// A fresh Ed25519 host key as libssh's importable text.
std::string generateTestHostKey(const char* type = "ed25519");

}  // namespace halyx::test
