// A TELNET host for tests: a TCP server on loopback (and optionally a
// UNIX-domain socket) on a thread of its own, accepting any number of
// connections. Each connection plays a script (send bytes, pause, wait for
// bytes, close) and records everything it receives with the time of each read,
// so tests can assert exact bytes, their order and lower bounds on timing.
// Tests can also send, wait for received bytes (with a timeout, never hanging)
// and close from outside, and a connection can carry a handler that reacts to
// what it receives (the demo host does).
//
// All methods may be called from any thread. Connections are numbered from 0
// in the order they were accepted, over all listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halyx::test {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ScriptStep {
    enum class Kind { send, pause, expect, close };
    Kind kind = Kind::send;
    std::string bytes;                      // send: what to send; expect: what to wait for
    std::chrono::milliseconds duration{0};  // pause: how long; expect: how long at most
};
using Script = std::vector<ScriptStep>;

ScriptStep sendStep(std::string bytes);
ScriptStep pauseStep(std::chrono::milliseconds duration);
// Waits until the bytes have arrived after whatever the previous expect steps
// matched; a timeout stops the script and is reported by scriptErrors().
ScriptStep expectStep(std::string bytes,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
ScriptStep closeStep();

// One read from the peer.
struct ReceivedChunk {
    SteadyTime at;
    std::string bytes;
};

// What a handler asks for: bytes to send, a close once they have gone, and a
// time to be called again.
struct HostActions {
    std::string send;
    bool close = false;
    std::optional<SteadyTime> wakeAt;
};

// Reactions of one connection, called on the server thread. They must not call
// the host's own methods; they act through HostActions.
struct ConnectionHandler {
    std::function<void(HostActions&)> onOpen;
    std::function<void(std::string_view received, HostActions&)> onData;
    std::function<void(SteadyTime now, HostActions&)> onWake;
};

struct ScriptedHostOptions {
    // Connection n plays scripts[n], or the last script when there are fewer.
    std::vector<Script> scripts{};
    // Optional: the handler of connection n, alongside its script.
    std::function<ConnectionHandler(size_t connection)> handlerFor{};
    bool listenTcp = true;
    std::string tcpHost = "127.0.0.1";
    uint16_t tcpPort = 0;    // 0: a free port
    std::string unixPath{};  // also listen here when not empty; removed at the end
};

class ScriptedTelnetHost {
public:
    static Result<std::unique_ptr<ScriptedTelnetHost>> start(ScriptedHostOptions options);
    // Stops the thread, closes every socket, removes the UNIX-domain socket file.
    ~ScriptedTelnetHost();
    ScriptedTelnetHost(const ScriptedTelnetHost&) = delete;
    ScriptedTelnetHost& operator=(const ScriptedTelnetHost&) = delete;

    uint16_t port() const;
    std::string address() const;  // host:port of the TCP listener
    const std::string& unixPath() const;

    size_t connectionCount() const;
    bool waitForConnections(size_t count, std::chrono::milliseconds timeout) const;

    // Queues bytes for the connection, after what its script has queued so far.
    // False when there is no such connection or it is closed.
    bool send(size_t connection, std::string_view bytes);
    // Closes the connection once what is queued has been sent.
    void close(size_t connection);
    // Closes the connection at once with a reset (SO_LINGER 0): what is
    // queued, in the host or in its kernel, never goes.
    void reset(size_t connection);
    // Bytes of the connection that the kernel has taken so far.
    size_t sentBytes(size_t connection) const;

    // True once the connection has received the bytes anywhere in its stream.
    bool waitForReceived(size_t connection, std::string_view bytes,
                         std::chrono::milliseconds timeout) const;
    // True once the peer has closed the connection (or it failed).
    bool waitForPeerClose(size_t connection, std::chrono::milliseconds timeout) const;
    // True once the connection is closed, by either side.
    bool waitForClosed(size_t connection, std::chrono::milliseconds timeout) const;
    // True once the connection's script has run to its end without a failure.
    bool waitForScriptDone(size_t connection, std::chrono::milliseconds timeout) const;

    std::string received(size_t connection) const;
    std::vector<ReceivedChunk> receivedChunks(size_t connection) const;
    // When the read that completed the first occurrence of the bytes happened.
    std::optional<SteadyTime> receivedAt(size_t connection, std::string_view bytes) const;
    std::optional<SteadyTime> acceptedAt(size_t connection) const;
    bool peerClosed(size_t connection) const;

    // Script failures so far, as "connection N: ..." texts.
    std::vector<std::string> scriptErrors() const;

    struct Impl;

private:
    explicit ScriptedTelnetHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace halyx::test
