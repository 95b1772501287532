/*
 * Drives one load connection, plain TCP or SSH through libssh, on a non-blocking socket.
 * openSession starts the connect, and advanceTransport is called again after a wait until the
 * phase is running, which plain TCP reaches right after the connect. From then on readData takes
 * input, while writeData and writePaste queue output that flushOutput pushes out, the outbox
 * before the paste. Failures while connecting are recorded in the plan's result; read and write
 * errors go back to the caller as return values. closeSession ends the session from whatever phase
 * it is in.
 */
#include "driver/client_session.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/clock.hpp"

namespace halyx::bench {

namespace {

void fail(ClientSession& session, std::string why) {
    // The first error text stays, since later failures are often consequences of it. The release
    // store below comes after the text is written, so a thread that loads failed with acquire and
    // sees true can read the text too.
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
    // Keeps the machine's ssh configuration files from changing the options set here.
    ssh_options_set(session.ssh, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(session.ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session.ssh, SSH_OPTIONS_HOST, session.plan.address.c_str());
    ssh_options_set(session.ssh, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session.ssh, SSH_OPTIONS_USER, session.plan.user.c_str());
    ssh_options_set(session.ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session.ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session.ssh, SSH_OPTIONS_STRICTHOSTKEYCHECK, &off);
    ssh_options_set(session.ssh, SSH_OPTIONS_COMPRESSION, "no");
    // session.fd keeps the number for later calls; tcp gives up ownership so that the descriptor
    // is not closed twice.
    socket_t fd = session.tcp.release();  // closeSession has it closed from here on
    ssh_options_set(session.ssh, SSH_OPTIONS_FD, &fd);
    // From here on libssh calls answer SSH_AGAIN instead of blocking, which the steps below turn
    // into a wait.
    ssh_set_blocking(session.ssh, 0);
    return true;
}

TransportStep finishConnect(ClientSession& session) {
    // Call this once the socket has become writable: SO_ERROR is also 0 while a connect is still
    // under way, which would count as connected here.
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
    // A key, when given, is the one method tried; there is no falling back to the password. After
    // SSH_AUTH_AGAIN the phase is unchanged, so the next call repeats the same request and libssh
    // carries on with it. Partial success counts as a failure.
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

int keepChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                    void* userdata) {
    auto* session = static_cast<ClientSession*>(userdata);
    if (isStderr == 0) {
        session->received.append(static_cast<const char*>(data), len);
    }
    // Reporting the full length marks the bytes as consumed, stderr included, though that is
    // dropped. A smaller number would leave the rest in libssh's buffer.
    return static_cast<int>(len);
}

void noteChannelEnd(ssh_session, ssh_channel, void* userdata) {
    static_cast<ClientSession*>(userdata)->channelEnded = true;
}

TransportStep openChannel(ClientSession& session) {
    // The channel is created once. When the open answers SSH_AGAIN, the next call comes back here
    // and continues with the same channel.
    if (session.channel == nullptr) {
        session.channel = ssh_channel_new(session.ssh);
        if (session.channel == nullptr) {
            fail(session, sshError(session, "ssh_channel_new"));
            return TransportStep::failed;
        }
        ssh_callbacks_init(&session.callbacks);
        // libssh keeps pointers to the session and to its callbacks member, so the session must
        // stay at one address until the channel is freed.
        session.callbacks.userdata = &session;
        session.callbacks.channel_data_function = keepChannelData;
        session.callbacks.channel_eof_function = noteChannelEnd;
        session.callbacks.channel_close_function = noteChannelEnd;
        ssh_set_channel_callbacks(session.channel, &session.callbacks);
    }
    return sshStep(session, ssh_channel_open_session(session.channel), Phase::pty, "channel open");
}

TransportStep stepOnce(ClientSession& session, ssh_key key) {
    switch (session.phase) {
        case Phase::connecting:
            return finishConnect(session);
        case Phase::handshake:
            if (session.plan.earlyVanish != EarlyVanish::none && session.keyExchangeSteps > 0) {
                // The server has answered the first step: leave in the middle of it.
                vanishTransport(session, session.plan.earlyVanish == EarlyVanish::keyExchangeReset);
                return TransportStep::abandoned;
            }
            // Counted before the call, because closeSession takes a count above 0 to mean that
            // libssh has taken the socket over.
            ++session.keyExchangeSteps;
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
    // Built on first use. Initialising a local static is thread-safe, so worker threads can share
    // the one copy.
    static const std::array<char, kPastePatternSize> pattern = [] {
        std::array<char, kPastePatternSize> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Runs through '!' (33) to '~' (126): i = 93 gives '~' and i = 94 starts again at '!'.
            bytes[i] = static_cast<char>('!' + i % 94);
        }
        return bytes;
    }();
    return pattern;
}

// Hands bytes to the transport; returns how many it took, -1 on a hard error.
long sendSome(ClientSession& session, const char* data, size_t size) {
    if (session.plan.transport == Transport::tcp) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE. A full socket buffer or an interrupted call counts as 0 bytes taken, to be
        // tried again later.
        ssize_t sent = send(session.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        }
        return sent;
    }
    // May take fewer bytes than offered, for instance when the remote window is smaller, so
    // callers advance by the returned count.
    int sent = ssh_channel_write(session.channel, data, static_cast<uint32_t>(size));
    return sent < 0 ? -1 : sent;
}

bool pasteWritable(const ClientSession& session) {
    if (session.pasteLeft == 0) {
        return false;
    }
    // With a zero SSH window the paste waits for the server's window adjustment, which arrives as
    // input. Reporting it as writable would make outputPending ask for write events that cannot
    // help. Plain TCP has no such check; its send returns 0 when full.
    return session.plan.transport == Transport::tcp || ssh_channel_window_size(session.channel) > 0;
}

// Writes paste bytes while the transport takes them. False on a hard error.
bool flushPaste(ClientSession& session) {
    const auto& pattern = pastePattern();
    while (pasteWritable(session)) {
        // Continues the pattern where the last write stopped. At pasteOffset 65000 one write
        // offers at most 65536 - 65000 = 536 bytes, and the next starts at the pattern's
        // beginning; with 100 bytes left it offers 100.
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
    // Taken before the connect starts, so measured times include it. plan.result must point to a
    // live object and outlast the session.
    plan.result->startNanos = nowNanos();
    auto fd = startConnect(plan.source, plan.address, plan.port);
    if (!fd) {
        return fd.error();
    }
    // Allocated after the connect has started, so an error above leaves nothing to free. The
    // caller owns the object: closeSession releases its resources but does not delete it.
    auto* session = new ClientSession;
    session->plan = std::move(plan);
    // The number is read before the move below, which empties fd.
    session->fd = fd->get();
    session->tcp = std::move(fd.value());
    return session;
}

TransportStep advanceTransport(ClientSession& session, ssh_key key) {
    for (;;) {
        Phase before = session.phase;
        TransportStep step = stepOnce(session, key);
        // A wait with an unchanged phase is a real wait for the socket. A wait with a new phase
        // means the next step can be tried at once: a finished pty request moves to shell, and the
        // shell request goes out in the same call. Stopping in between could leave the caller
        // waiting for an event that does not come.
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
    // libssh is polled again once the kept bytes are used up. With 10000 bytes received and a
    // 4096-byte buffer, three calls return 4096, 4096 and 1808, and the fourth polls.
    if (session.receivedTaken == session.received.size()) {
        session.received.clear();
        session.receivedTaken = 0;
        // Reads what the socket has; the data callback keeps the channel's bytes.
        int polled = ssh_channel_poll(session.channel, 0);
        // Data is looked at before the end or an error, so bytes that arrived together with the
        // end are delivered first. channelEnded stays set and gives -1 once they are used up.
        if (session.received.empty()) {
            if (polled == SSH_EOF || session.channelEnded) {
                return -1;
            }
            if (polled == SSH_ERROR) {
                // A server that ends the whole connection (a kill) ends the channel too.
                return ssh_is_connected(session.ssh) == 0 ? -1 : -2;
            }
            return 0;
        }
    }
    size_t take = std::min(size, session.received.size() - session.receivedTaken);
    memcpy(buffer, session.received.data() + session.receivedTaken, take);
    session.receivedTaken += take;
    return static_cast<long>(take);
}

bool flushOutput(ClientSession& session) {
    while (!session.outbox.empty()) {
        long took = sendSome(session, session.outbox.data(), session.outbox.size());
        if (took < 0) {
            return false;
        }
        if (took == 0) {
            // Leaves the loop rather than the method, so that libssh's own pending output is still
            // flushed below.
            break;
        }
        session.outbox.erase(0, static_cast<size_t>(took));
    }
    // The paste moves on only when the outbox is empty, so text queued during a paste goes out
    // ahead of the paste's remaining bytes.
    if (session.outbox.empty() && !flushPaste(session)) {
        return false;
    }
    // Bytes that ssh_channel_write took may still sit in libssh's buffer. A timeout of 0 pushes
    // out what the socket accepts without waiting.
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

void vanishTransport(ClientSession& session, bool reset) {
    // Plain TCP sessions are left alone, as they have no libssh session. The descriptor comparison
    // matters because a number libssh has closed may already belong to another connection, which
    // dup2 would then cut off.
    if (session.vanished || session.ssh == nullptr || ssh_get_fd(session.ssh) != session.fd) {
        return;  // libssh has let the socket go already
    }
    if (reset) {
        // Lingering for 0 seconds makes the close send a reset instead of a FIN.
        linger hard{1, 0};
        setsockopt(session.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere >= 0) {
        // dup2 replaces the descriptor in one step, so no other thread can be given the number in
        // between. Closing the last reference also removes the socket from epoll.
        dup2(nowhere, session.fd);  // closes the socket: its last reference
        ::close(nowhere);
    } else {
        // Without a descriptor for /dev/null, shutdown still ends the connection while the number
        // stays open.
        shutdown(session.fd, SHUT_RDWR);
    }
    session.vanished = true;
}

void closeSession(ClientSession& session) {
    // The channel goes before its session: ssh_free would free it as well and leave this pointer
    // dangling.
    if (session.channel != nullptr) {
        ssh_channel_free(session.channel);
        session.channel = nullptr;
    }
    if (session.ssh != nullptr) {
        if (session.keyExchangeSteps == 0) {
            ::close(session.fd);  // libssh never took the socket over
        } else {
            // libssh closes a socket handed to it by SSH_OPTIONS_FD when the socket
            // fails, but its disconnect leaves it open (and leaks it). An invalid
            // value makes it forget the socket was ours, so the disconnect closes it:
            // libssh alone closes it, once, whatever happened before.
            socket_t none = SSH_INVALID_SOCKET;
            (void)ssh_options_set(session.ssh, SSH_OPTIONS_FD, &none);
        }
        ssh_disconnect(session.ssh);
        ssh_free(session.ssh);
        session.ssh = nullptr;
    }
    // Closes the socket of a plain TCP session, or of an SSH one that ended before createSsh
    // released it; otherwise tcp is already empty. Since the pointers are cleared too, a second
    // call does no harm.
    session.tcp.reset();
    session.phase = Phase::done;
}

}  // namespace halyx::bench
