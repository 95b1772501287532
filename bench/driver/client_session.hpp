// One load session: its socket, its libssh session and channel, and where it is in
// its script. Owned and touched by one worker thread only.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/socket_util.hpp"
#include "driver/session_script.hpp"

namespace halyx::bench {

enum class Phase { connecting, handshake, auth, channelOpen, pty, shell, running, done };

struct ClientSession {
    SessionPlan plan;
    Phase phase = Phase::connecting;
    UniqueFd tcp;  // the socket until libssh owns it (then libssh closes it)
    int fd = -1;   // the socket's number, for epoll
    ssh_session ssh = nullptr;
    ssh_channel channel = nullptr;
    bool opening = true;        // still counted against the worker's limit of openings
    uint32_t watched = 0;       // the epoll events registered now (0: not registered)
    int64_t deadlineNanos = 0;  // when the session fails for taking too long (0: never)
    int keyExchangeSteps = 0;   // calls of the key exchange so far
    bool vanished = false;      // the socket was dropped under libssh
    // Channel data as libssh's callback hands it over, packet by packet: libssh's
    // own read refuses buffered data once the server's disconnect has been read
    // in the same go, so the last words before a kill would be lost.
    ssh_channel_callbacks_struct callbacks{};
    std::string received;
    size_t receivedTaken = 0;
    bool channelEnded = false;  // the server sent EOF or closed the channel

    // Script state.
    size_t action = 0;  // index of the current action
    bool actionStarted = false;
    std::string carry;         // the tail of earlier input, for a text split across reads
    std::string inbox;         // input that arrived while the script held
    std::string outbox;        // output the transport has not taken yet
    uint64_t pasteLeft = 0;    // paste bytes still to write, after the outbox
    uint64_t pasteOffset = 0;  // where the next paste byte starts in the pattern
    uint64_t remaining = 0;    // bulk bytes or echo rounds still to go
    bool captureOpen = false;  // capture: the prefix has been seen
    int64_t echoSentAt = 0;    // when the pending echo byte was written (0: none)
};

// abandoned: the client left on purpose (EarlyVanish); the session ends without a failure.
enum class TransportStep { wait, ready, failed, abandoned };

// Opens the TCP connection (non-blocking) for a plan.
Result<ClientSession*> openSession(SessionPlan plan);

// Moves the connection on through TCP connect, key exchange, authentication,
// channel open, pty and shell as far as it can go without blocking.
TransportStep advanceTransport(ClientSession& session, ssh_key key);

// Reads data. Returns the byte count, 0 when nothing is there now, -1 at end of
// file, -2 on an error.
long readData(ClientSession& session, char* buffer, size_t size);

// Queues bytes and writes what the transport takes now. False on a hard error.
bool writeData(ClientSession& session, std::string_view bytes);
// Queues `count` printable bytes (no control byte) after what is queued.
bool writePaste(ClientSession& session, uint64_t count);
bool flushOutput(ClientSession& session);

// Whether the transport has output waiting for the socket.
bool outputPending(const ClientSession& session);

// Drops the connection under libssh without a word of SSH: the socket is closed
// (with a reset when `reset`) by putting /dev/null in its place, so whatever
// libssh sends afterwards, its disconnect included, goes nowhere, and the number
// stays taken until closeSession.
void vanishTransport(ClientSession& session, bool reset);

// Frees the channel and the libssh session (which closes the socket).
void closeSession(ClientSession& session);

}  // namespace halyx::bench
