#include "support/ssh_test_client.hpp"

#include <libssh/libssh.h>

#include <cstdlib>
#include <thread>

namespace halyx::test {

SshTestClient::~SshTestClient() {
    disconnect();
}

std::string SshTestClient::connect(int port, const SshClientOptions& options) {
    session_ = ssh_new();
    if (session_ == nullptr) {
        return "ssh_new failed";
    }
    int verbosity = getenv("HALYX_CLIENT_TRACE") ? SSH_LOG_PACKET : SSH_LOG_NOLOG;
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session_, SSH_OPTIONS_HOST, options.host.c_str());
    if (!options.bindAddress.empty()) {
        ssh_options_set(session_, SSH_OPTIONS_BINDADDR, options.bindAddress.c_str());
    }
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, options.user.c_str());
    bool no = false;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (!options.hostKeyAlgorithms.empty()) {
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, options.hostKeyAlgorithms.c_str());
    }
    long timeout = 10;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_connect(session_) != SSH_OK) {
        return std::string("connect: ") + ssh_get_error(session_);
    }
    ssh_userauth_none(session_, nullptr);
    for (const std::string& file : options.publicKeyFiles) {
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
            return "cannot read key " + file;
        }
        ssh_key pub = nullptr;
        ssh_pki_export_privkey_to_pubkey(key, &pub);
        int rc = ssh_userauth_try_publickey(session_, nullptr, pub);
        ssh_key_free(pub);
        ssh_key_free(key);
        if (rc == SSH_AUTH_SUCCESS) {
            return "public key unexpectedly accepted";
        }
    }
    if (options.keyboardInteractive) {
        int rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
        while (rc == SSH_AUTH_INFO) {
            rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
        }
        if (rc != SSH_AUTH_SUCCESS) {
            return std::string("kbdint: ") + ssh_get_error(session_);
        }
        return "";
    }
    if (ssh_userauth_password(session_, nullptr, options.password.c_str()) != SSH_AUTH_SUCCESS) {
        return std::string("password: ") + ssh_get_error(session_);
    }
    return "";
}

namespace {

int collectData(ssh_session, ssh_channel, void* data, uint32_t length, int, void* userdata) {
    static_cast<SshTestClient*>(userdata)->takeData(static_cast<const char*>(data), length);
    return static_cast<int>(length);
}

void noteExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
    static_cast<SshTestClient*>(userdata)->takeExitStatus(status);
}

}  // namespace

std::string SshTestClient::openSession(bool pty, const std::string& term, int width, int height) {
    channel_ = ssh_channel_new(session_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = collectData;
    callbacks_.channel_exit_status_function = noteExitStatus;
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(channel_, &callbacks_);
    if (ssh_channel_open_session(channel_) != SSH_OK) {
        return std::string("open session: ") + ssh_get_error(session_);
    }
    if (pty && ssh_channel_request_pty_size(channel_, term.c_str(), width, height) != SSH_OK) {
        return std::string("pty: ") + ssh_get_error(session_);
    }
    return "";
}

std::string SshTestClient::requestShell() {
    if (ssh_channel_request_shell(channel_) != SSH_OK) {
        return std::string("shell: ") + ssh_get_error(session_);
    }
    return "";
}

std::string SshTestClient::requestExec(const std::string& command) {
    if (ssh_channel_request_exec(channel_, command.c_str()) != SSH_OK) {
        return std::string("exec: ") + ssh_get_error(session_);
    }
    return "";
}

std::string SshTestClient::requestSubsystem(const std::string& name) {
    if (ssh_channel_request_subsystem(channel_, name.c_str()) != SSH_OK) {
        return std::string("subsystem: ") + ssh_get_error(session_);
    }
    return "";
}

std::string SshTestClient::changeWindowSize(int width, int height) {
    if (ssh_channel_change_pty_size(channel_, width, height) != SSH_OK) {
        return std::string("window-change: ") + ssh_get_error(session_);
    }
    return "";
}

bool SshTestClient::write(const std::string& bytes) {
    return ssh_channel_write(channel_, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

bool SshTestClient::readSome(std::chrono::milliseconds timeout) {
    size_t before = received_.size();
    // Processes packets; the data callback appends what arrives.
    ssh_channel_poll_timeout(channel_, static_cast<int>(timeout.count()), 0);
    return received_.size() > before;
}

std::string SshTestClient::readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || channelClosed()) {
            break;
        }
        readSome(std::min(left, std::chrono::milliseconds(100)));
    }
    return received_;
}

std::string SshTestClient::readAtLeast(size_t totalBytes, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.size() < totalBytes && std::chrono::steady_clock::now() < deadline &&
           !channelClosed()) {
        readSome(std::chrono::milliseconds(100));
    }
    return received_;
}

std::string SshTestClient::readUntilClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!channelClosed() && std::chrono::steady_clock::now() < deadline) {
        readSome(std::chrono::milliseconds(100));
    }
    // Drain what arrived with the close.
    while (readSome(std::chrono::milliseconds(0))) {
    }
    return received_;
}

std::string SshTestClient::readFor(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline && !channelClosed()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        readSome(
            std::max(std::chrono::milliseconds(1), std::min(left, std::chrono::milliseconds(50))));
    }
    return received_;
}

bool SshTestClient::channelClosed() {
    return channel_ == nullptr || ssh_channel_is_closed(channel_) || ssh_channel_is_eof(channel_);
}

bool SshTestClient::sessionConnected() {
    return session_ != nullptr && ssh_is_connected(session_) != 0;
}

void SshTestClient::closeChannel() {
    if (channel_ != nullptr) {
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
}

void SshTestClient::disconnect() {
    if (channel_ != nullptr) {
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_ != nullptr) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
}

std::string generateTestHostKey(const char* type) {
    ssh_key key = nullptr;
    enum ssh_keytypes_e keyType = SSH_KEYTYPE_ED25519;
    int bits = 0;
    std::string name = type;
    if (name == "rsa") {
        keyType = SSH_KEYTYPE_RSA;
        bits = 2048;
    } else if (name == "ecdsa") {
        keyType = SSH_KEYTYPE_ECDSA_P256;
        bits = 256;
    }
    if (ssh_pki_generate(keyType, bits, &key) != SSH_OK) {
        return "";
    }
    char* text = nullptr;
    ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text);
    std::string out = text != nullptr ? text : "";
    ssh_string_free_char(text);
    ssh_key_free(key);
    return out;
}

}  // namespace halyx::test
