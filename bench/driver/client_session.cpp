#include "driver/client_session.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/clock.hpp"

namespace halyx::bench {

namespace {

void fail(ClientSession& session, std::string why) {
    if (session.plan.result->error.empty()) {
        session.plan.result->error = std::move(why);
    }
    session.plan.result->failed.store(true, std::memory_order_release);
}

std::string sshError(ClientSession& session, const char* step) {
    return std::string(step) + ": " + ssh_get_error(session.ssh);
}

bool createSsh(ClientSession& session) {
    session.ssh = ssh_new();
    if (session.ssh == nullptr) {
        fail(session, "ssh_new failed");
        return false;
    }
    int off = 0;
    int verbosity = SSH_LOG_NOLOG;
    unsigned int port = static_cast<unsigned int>(session.plan.port);
    ssh_options_set(session.ssh, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(session.ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session.ssh, SSH_OPTIONS_HOST, session.plan.address.c_str());
    ssh_options_set(session.ssh, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session.ssh, SSH_OPTIONS_USER, session.plan.user.c_str());
    ssh_options_set(session.ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session.ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session.ssh, SSH_OPTIONS_STRICTHOSTKEYCHECK, &off);
    ssh_options_set(session.ssh, SSH_OPTIONS_COMPRESSION, "no");
    socket_t fd = session.tcp.release();  // libssh closes it from here on
    ssh_options_set(session.ssh, SSH_OPTIONS_FD, &fd);
    ssh_set_blocking(session.ssh, 0);
    return true;
}

TransportStep finishConnect(ClientSession& session) {
    int err = pendingSocketError(session.fd);
    if (err == EINPROGRESS || err == EALREADY) {
        return TransportStep::wait;
    }
    if (err != 0) {
        fail(session, std::string("connect: ") + strerror(err));
        return TransportStep::failed;
    }
    if (session.plan.transport == Transport::tcp) {
        session.phase = Phase::running;
        return TransportStep::ready;
    }
    if (!createSsh(session)) {
        return TransportStep::failed;
    }
    session.phase = Phase::handshake;
    return TransportStep::wait;
}

// One libssh step: SSH_OK moves to `next`, SSH_AGAIN waits, anything else fails.
TransportStep sshStep(ClientSession& session, int rc, Phase next, const char* what) {
    if (rc == SSH_AGAIN) {
        return TransportStep::wait;
    }
    if (rc != SSH_OK) {
        fail(session, sshError(session, what));
        return TransportStep::failed;
    }
    session.phase = next;
    return next == Phase::running ? TransportStep::ready : TransportStep::wait;
}

TransportStep authenticate(ClientSession& session, ssh_key key) {
    int rc = key != nullptr
                 ? ssh_userauth_publickey(session.ssh, nullptr, key)
                 : ssh_userauth_password(session.ssh, nullptr, session.plan.password.c_str());
    if (rc == SSH_AUTH_AGAIN) {
        return TransportStep::wait;
    }
    if (rc != SSH_AUTH_SUCCESS) {
        fail(session, sshError(session, "authentication"));
        return TransportStep::failed;
    }
    const char* cipher = ssh_get_cipher_in(session.ssh);
    session.plan.result->cipher = cipher != nullptr ? cipher : "";
    session.phase = Phase::channelOpen;
    return TransportStep::wait;
}

TransportStep openChannel(ClientSession& session) {
    if (session.channel == nullptr) {
        session.channel = ssh_channel_new(session.ssh);
        if (session.channel == nullptr) {
            fail(session, sshError(session, "ssh_channel_new"));
            return TransportStep::failed;
        }
    }
    return sshStep(session, ssh_channel_open_session(session.channel), Phase::pty, "channel open");
}

TransportStep stepOnce(ClientSession& session, ssh_key key) {
    switch (session.phase) {
        case Phase::connecting:
            return finishConnect(session);
        case Phase::handshake:
            return sshStep(session, ssh_connect(session.ssh), Phase::auth, "key exchange");
        case Phase::auth:
            return authenticate(session, key);
        case Phase::channelOpen:
            return openChannel(session);
        case Phase::pty:
            return sshStep(session, ssh_channel_request_pty_size(session.channel, "xterm", 80, 24),
                           Phase::shell, "pty request");
        case Phase::shell:
            return sshStep(session, ssh_channel_request_shell(session.channel), Phase::running,
                           "shell request");
        case Phase::running:
            return TransportStep::ready;
        case Phase::done:
            return TransportStep::failed;
    }
    return TransportStep::failed;
}

constexpr size_t kPastePatternSize = 64 * 1024;

// Printable bytes only: nothing a server, a pty or the gateway's menu and keymap
// would act on, and no CR that a TELNET encoder might expand.
const std::array<char, kPastePatternSize>& pastePattern() {
    static const std::array<char, kPastePatternSize> pattern = [] {
        std::array<char, kPastePatternSize> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>('!' + i % 94);
        }
        return bytes;
    }();
    return pattern;
}

// Hands bytes to the transport; returns how many it took, -1 on a hard error.
long sendSome(ClientSession& session, const char* data, size_t size) {
    if (session.plan.transport == Transport::tcp) {
        ssize_t sent = send(session.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        }
        return sent;
    }
    int sent = ssh_channel_write(session.channel, data, static_cast<uint32_t>(size));
    return sent < 0 ? -1 : sent;
}

bool pasteWritable(const ClientSession& session) {
    if (session.pasteLeft == 0) {
        return false;
    }
    return session.plan.transport == Transport::tcp || ssh_channel_window_size(session.channel) > 0;
}

// Writes paste bytes while the transport takes them. False on a hard error.
bool flushPaste(ClientSession& session) {
    const auto& pattern = pastePattern();
    while (pasteWritable(session)) {
        size_t offset = static_cast<size_t>(session.pasteOffset % pattern.size());
        size_t size = pattern.size() - offset;
        if (session.pasteLeft < size) {
            size = static_cast<size_t>(session.pasteLeft);
        }
        long took = sendSome(session, pattern.data() + offset, size);
        if (took < 0) {
            return false;
        }
        if (took == 0) {
            return true;
        }
        session.pasteOffset += static_cast<uint64_t>(took);
        session.pasteLeft -= static_cast<uint64_t>(took);
    }
    return true;
}

}  // namespace

Result<ClientSession*> openSession(SessionPlan plan) {
    plan.result->startNanos = nowNanos();
    auto fd = startConnect(plan.source, plan.address, plan.port);
    if (!fd) {
        return fd.error();
    }
    auto* session = new ClientSession;
    session->plan = std::move(plan);
    session->fd = fd->get();
    session->tcp = std::move(fd.value());
    return session;
}

TransportStep advanceTransport(ClientSession& session, ssh_key key) {
    for (;;) {
        Phase before = session.phase;
        TransportStep step = stepOnce(session, key);
        if (step != TransportStep::wait || session.phase == before) {
            return step;
        }
    }
}

long readData(ClientSession& session, char* buffer, size_t size) {
    if (session.plan.transport == Transport::tcp) {
        ssize_t got = recv(session.fd, buffer, size, MSG_DONTWAIT);
        if (got > 0) {
            return got;
        }
        if (got == 0) {
            return -1;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -2;
    }
    int got = ssh_channel_read_nonblocking(session.channel, buffer, static_cast<uint32_t>(size), 0);
    if (got > 0) {
        return got;
    }
    if (got == SSH_EOF || (got == 0 && ssh_channel_is_eof(session.channel))) {
        return -1;
    }
    if (got < 0) {
        return ssh_channel_is_closed(session.channel) ? -1 : -2;
    }
    return 0;
}

bool flushOutput(ClientSession& session) {
    while (!session.outbox.empty()) {
        long took = sendSome(session, session.outbox.data(), session.outbox.size());
        if (took < 0) {
            return false;
        }
        if (took == 0) {
            break;
        }
        session.outbox.erase(0, static_cast<size_t>(took));
    }
    if (session.outbox.empty() && !flushPaste(session)) {
        return false;
    }
    if (session.ssh != nullptr && (ssh_get_poll_flags(session.ssh) & SSH_WRITE_PENDING)) {
        ssh_blocking_flush(session.ssh, 0);
    }
    return true;
}

bool writeData(ClientSession& session, std::string_view bytes) {
    session.outbox.append(bytes);
    return flushOutput(session);
}

bool writePaste(ClientSession& session, uint64_t count) {
    session.pasteLeft += count;
    return flushOutput(session);
}

bool outputPending(const ClientSession& session) {
    if (!session.outbox.empty() || (pasteWritable(session))) {
        return true;
    }
    return session.ssh != nullptr && (ssh_get_poll_flags(session.ssh) & SSH_WRITE_PENDING);
}

void closeSession(ClientSession& session) {
    if (session.channel != nullptr) {
        ssh_channel_free(session.channel);
        session.channel = nullptr;
    }
    if (session.ssh != nullptr) {
        ssh_disconnect(session.ssh);
        ssh_free(session.ssh);
        session.ssh = nullptr;
    }
    session.tcp.reset();
    session.phase = Phase::done;
}

}  // namespace halyx::bench
