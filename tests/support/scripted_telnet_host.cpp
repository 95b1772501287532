#include "support/scripted_telnet_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace halyx::test {

ScriptStep sendStep(std::string bytes) {
    return ScriptStep{ScriptStep::Kind::send, std::move(bytes), {}};
}

ScriptStep pauseStep(std::chrono::milliseconds duration) {
    return ScriptStep{ScriptStep::Kind::pause, {}, duration};
}

ScriptStep expectStep(std::string bytes, std::chrono::milliseconds timeout) {
    return ScriptStep{ScriptStep::Kind::expect, std::move(bytes), timeout};
}

ScriptStep closeStep() {
    return ScriptStep{ScriptStep::Kind::close, {}, {}};
}

namespace {

constexpr size_t readBufferSize = 4096;

// A file descriptor closed when it goes.
struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int value) : fd(value) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~OwnedFd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    bool valid() const { return fd >= 0; }
};

struct Connection {
    size_t index = 0;
    OwnedFd socket;  // touched by the server thread only
    SteadyTime acceptedAt;
    std::string received;
    std::vector<ReceivedChunk> chunks;
    std::string outbound;  // queued, not yet written

    Script script;
    size_t step = 0;
    std::optional<SteadyTime> stepDeadline;
    size_t expectCursor = 0;
    bool scriptFailed = false;

    ConnectionHandler handler;
    std::optional<SteadyTime> wakeAt;

    size_t sent = 0;  // bytes the kernel took
    bool closeRequested = false;
    bool resetRequested = false;
    bool peerClosed = false;
    bool closed = false;

    bool scriptDone() const { return !scriptFailed && step >= script.size(); }
};

Result<OwnedFd> listenTcp(const std::string& host, uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    OwnedFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return errnoError("socket", errno);
    }
    int one = 1;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) {
            return makeError("not an IPv6 address: " + host);
        }
        length = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
            return makeError("not an IPv4 address: " + host);
        }
        length = sizeof *a4;
    }
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        return errnoError("bind " + host, errno);
    }
    if (::listen(fd.fd, 128) != 0) {
        return errnoError("listen", errno);
    }
    return fd;
}

Result<uint16_t> boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return errnoError("getsockname", errno);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

Result<OwnedFd> listenUnix(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return makeError("socket path too long: " + path);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return errnoError("socket", errno);
    }
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return errnoError("bind " + path, errno);
    }
    if (::listen(fd.fd, 128) != 0) {
        return errnoError("listen", errno);
    }
    return fd;
}

int millisecondsUntil(SteadyTime deadline, SteadyTime now) {
    if (deadline <= now) {
        return 0;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(wait, 60000));
}

}  // namespace

struct ScriptedTelnetHost::Impl {
    ScriptedHostOptions options;
    OwnedFd tcpListener;
    OwnedFd unixListener;
    OwnedFd wakeRead;
    OwnedFd wakeWrite;
    uint16_t port = 0;
    std::string address;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::unique_ptr<Connection>> connections;  // guarded by mutex
    std::vector<std::string> errors;                       // guarded by mutex
    bool stopping = false;                                 // guarded by mutex
    std::thread thread;

    void wake() const {
        char byte = 1;
        ssize_t ignored = ::write(wakeWrite.fd, &byte, 1);  // a full pipe is already a wake-up
        (void)ignored;
    }

    Connection* find(size_t index) const {
        return index < connections.size() ? connections[index].get() : nullptr;
    }

    // Sets one of the connection's request flags for the host's thread.
    void request(size_t index, bool Connection::*flag) {
        {
            std::lock_guard lock(mutex);
            Connection* c = find(index);
            if (c == nullptr) {
                return;
            }
            c->*flag = true;
        }
        wake();
    }

    template <class Predicate>
    bool waitFor(std::chrono::milliseconds timeout, Predicate predicate) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return predicate(); });
    }

    // Everything below runs on the server thread with the mutex held.

    void fail(Connection& c, const std::string& what) {
        c.scriptFailed = true;
        errors.push_back("connection " + std::to_string(c.index) + ": " + what);
    }

    void apply(Connection& c, HostActions& actions) {
        c.outbound += actions.send;
        c.closeRequested = c.closeRequested || actions.close;
        if (actions.wakeAt) {
            c.wakeAt = actions.wakeAt;
        }
    }

    void finish(Connection& c) {
        c.socket.reset();
        c.closed = true;
        if (!c.scriptDone() && !c.scriptFailed && c.step < c.script.size() &&
            c.script[c.step].kind == ScriptStep::Kind::expect) {
            fail(c, "closed while waiting for " + std::to_string(c.script[c.step].bytes.size()) +
                        " bytes");
        }
    }

    // Runs script steps until one has to wait.
    void runScript(Connection& c, SteadyTime now) {
        while (!c.scriptFailed && c.step < c.script.size()) {
            const ScriptStep& s = c.script[c.step];
            bool done = false;
            switch (s.kind) {
                case ScriptStep::Kind::send:
                    c.outbound += s.bytes;
                    done = true;
                    break;
                case ScriptStep::Kind::close:
                    c.closeRequested = true;
                    done = true;
                    break;
                case ScriptStep::Kind::pause:
                    if (!c.stepDeadline) {
                        c.stepDeadline = now + s.duration;
                    }
                    done = now >= *c.stepDeadline;
                    break;
                case ScriptStep::Kind::expect: {
                    if (!c.stepDeadline) {
                        c.stepDeadline = now + s.duration;
                    }
                    size_t at = c.received.find(s.bytes, c.expectCursor);
                    if (at != std::string::npos) {
                        c.expectCursor = at + s.bytes.size();
                        done = true;
                    } else if (now >= *c.stepDeadline) {
                        fail(c, "timed out waiting for step " + std::to_string(c.step));
                    }
                    break;
                }
            }
            if (!done) {
                return;
            }
            ++c.step;
            c.stepDeadline.reset();
        }
    }

    void flush(Connection& c) {
        while (!c.outbound.empty()) {
            ssize_t n = ::send(c.socket.fd, c.outbound.data(), c.outbound.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (n <= 0) {
                c.peerClosed = true;
                c.outbound.clear();
                return;
            }
            c.outbound.erase(0, static_cast<size_t>(n));
            c.sent += static_cast<size_t>(n);
        }
    }

    // Closes with a reset: the kernel drops what it has not sent yet and
    // tells the peer with RST instead of FIN.
    void reset(Connection& c) {
        linger abort{1, 0};
        ::setsockopt(c.socket.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        c.outbound.clear();
        finish(c);
    }

    void service(Connection& c, SteadyTime now) {
        if (c.closed) {
            return;
        }
        if (c.resetRequested) {
            reset(c);
            return;
        }
        runScript(c, now);
        if (c.wakeAt && now >= *c.wakeAt) {
            c.wakeAt.reset();
            if (c.handler.onWake) {
                HostActions actions;
                c.handler.onWake(now, actions);
                apply(c, actions);
            }
        }
        if (!c.peerClosed) {
            flush(c);
        }
        if (c.peerClosed || (c.closeRequested && c.outbound.empty())) {
            finish(c);
        }
    }

    std::optional<SteadyTime> nextDeadline(const Connection& c) const {
        std::optional<SteadyTime> next = c.wakeAt;
        if (c.stepDeadline && (!next || *c.stepDeadline < *next)) {
            next = c.stepDeadline;
        }
        return next;
    }

    void accept(int listener, bool tcp, SteadyTime now) {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;  // EAGAIN, or a failure the next readiness retries
            }
            auto c = std::make_unique<Connection>();
            c->index = connections.size();
            c->socket = OwnedFd(fd);
            c->acceptedAt = now;
            if (tcp) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            if (!options.scripts.empty()) {
                c->script = options.scripts[std::min(c->index, options.scripts.size() - 1)];
            }
            if (options.handlerFor) {
                c->handler = options.handlerFor(c->index);
            }
            if (c->handler.onOpen) {
                HostActions actions;
                c->handler.onOpen(actions);
                apply(*c, actions);
            }
            connections.push_back(std::move(c));
        }
    }

    void read(Connection& c, SteadyTime now) {
        char buffer[readBufferSize];
        for (;;) {
            ssize_t n = ::recv(c.socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (n <= 0) {
                c.peerClosed = true;
                return;
            }
            std::string_view bytes(buffer, static_cast<size_t>(n));
            c.received.append(bytes);
            c.chunks.push_back(ReceivedChunk{now, std::string(bytes)});
            if (c.handler.onData) {
                HostActions actions;
                c.handler.onData(bytes, actions);
                apply(c, actions);
            }
        }
    }

    void run() {
        std::vector<pollfd> polled;
        std::vector<Connection*> owners;
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
                SteadyTime now = std::chrono::steady_clock::now();
                polled.clear();
                owners.clear();
                polled.push_back({wakeRead.fd, POLLIN, 0});
                owners.push_back(nullptr);
                for (const OwnedFd* listener : {&tcpListener, &unixListener}) {
                    if (listener->valid()) {
                        polled.push_back({listener->fd, POLLIN, 0});
                        owners.push_back(nullptr);
                    }
                }
                for (auto& c : connections) {
                    service(*c, now);
                    if (c->closed) {
                        continue;
                    }
                    short events = POLLIN;
                    if (!c->outbound.empty()) {
                        events |= POLLOUT;
                    }
                    polled.push_back({c->socket.fd, events, 0});
                    owners.push_back(c.get());
                    if (std::optional<SteadyTime> next = nextDeadline(*c)) {
                        int wait = millisecondsUntil(*next, now);
                        timeout = timeout < 0 ? wait : std::min(timeout, wait);
                    }
                }
            }
            changed.notify_all();

            ::poll(polled.data(), polled.size(), timeout);

            {
                std::lock_guard lock(mutex);
                SteadyTime now = std::chrono::steady_clock::now();
                for (size_t k = 0; k < polled.size(); ++k) {
                    if (polled[k].revents == 0) {
                        continue;
                    }
                    if (polled[k].fd == wakeRead.fd) {
                        char drain[64];
                        while (::read(wakeRead.fd, drain, sizeof drain) > 0) {
                        }
                    } else if (owners[k] == nullptr) {
                        accept(polled[k].fd, polled[k].fd == tcpListener.fd, now);
                    } else if ((polled[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                        read(*owners[k], now);
                    }
                }
            }
            changed.notify_all();
        }
    }
};

Result<std::unique_ptr<ScriptedTelnetHost>> ScriptedTelnetHost::start(ScriptedHostOptions options) {
    auto impl = std::make_unique<Impl>();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return errnoError("pipe", errno);
    }
    impl->wakeRead = OwnedFd(pipeFds[0]);
    impl->wakeWrite = OwnedFd(pipeFds[1]);
    if (options.listenTcp) {
        Result<OwnedFd> listener = listenTcp(options.tcpHost, options.tcpPort);
        if (!listener) {
            return listener.error();
        }
        Result<uint16_t> port = boundPort(listener->fd);
        if (!port) {
            return port.error();
        }
        impl->tcpListener = std::move(listener.value());
        impl->port = *port;
        bool v6 = options.tcpHost.find(':') != std::string::npos;
        impl->address =
            (v6 ? "[" + options.tcpHost + "]" : options.tcpHost) + ":" + std::to_string(impl->port);
    }
    if (!options.unixPath.empty()) {
        Result<OwnedFd> listener = listenUnix(options.unixPath);
        if (!listener) {
            return listener.error();
        }
        impl->unixListener = std::move(listener.value());
    }
    impl->options = std::move(options);
    Impl* running = impl.get();
    impl->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<ScriptedTelnetHost>(new ScriptedTelnetHost(std::move(impl)));
}

ScriptedTelnetHost::ScriptedTelnetHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScriptedTelnetHost::~ScriptedTelnetHost() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    impl_->thread.join();
    impl_->connections.clear();
    if (impl_->unixListener.valid()) {
        impl_->unixListener.reset();
        ::unlink(impl_->options.unixPath.c_str());
    }
}

uint16_t ScriptedTelnetHost::port() const {
    return impl_->port;
}

std::string ScriptedTelnetHost::address() const {
    return impl_->address;
}

const std::string& ScriptedTelnetHost::unixPath() const {
    return impl_->options.unixPath;
}

size_t ScriptedTelnetHost::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

bool ScriptedTelnetHost::waitForConnections(size_t count, std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] { return impl_->connections.size() >= count; });
}

bool ScriptedTelnetHost::send(size_t connection, std::string_view bytes) {
    {
        std::lock_guard lock(impl_->mutex);
        Connection* c = impl_->find(connection);
        if (c == nullptr || c->closed || c->closeRequested) {
            return false;
        }
        c->outbound.append(bytes);
    }
    impl_->wake();
    return true;
}

void ScriptedTelnetHost::close(size_t connection) {
    impl_->request(connection, &Connection::closeRequested);
}

void ScriptedTelnetHost::reset(size_t connection) {
    impl_->request(connection, &Connection::resetRequested);
}

size_t ScriptedTelnetHost::sentBytes(size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(connection);
    return c != nullptr ? c->sent : 0;
}

bool ScriptedTelnetHost::waitForReceived(size_t connection, std::string_view bytes,
                                         std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] {
        Connection* c = impl_->find(connection);
        return c != nullptr && c->received.find(bytes) != std::string::npos;
    });
}

bool ScriptedTelnetHost::waitForPeerClose(size_t connection,
                                          std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] {
        Connection* c = impl_->find(connection);
        return c != nullptr && c->peerClosed;
    });
}

bool ScriptedTelnetHost::waitForClosed(size_t connection, std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] {
        Connection* c = impl_->find(connection);
        return c != nullptr && c->closed;
    });
}

bool ScriptedTelnetHost::waitForScriptDone(size_t connection,
                                           std::chrono::milliseconds timeout) const {
    bool done = false;
    impl_->waitFor(timeout, [&] {
        Connection* c = impl_->find(connection);
        if (c == nullptr) {
            return false;
        }
        done = c->scriptDone();
        return done || c->scriptFailed || c->closed;  // a closed connection's script is over
    });
    return done;
}

std::string ScriptedTelnetHost::received(size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(connection);
    return c != nullptr ? c->received : std::string();
}

std::vector<ReceivedChunk> ScriptedTelnetHost::receivedChunks(size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(connection);
    return c != nullptr ? c->chunks : std::vector<ReceivedChunk>();
}

std::optional<SteadyTime> ScriptedTelnetHost::receivedAt(size_t connection,
                                                         std::string_view bytes) const {
    std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(connection);
    if (c == nullptr) {
        return std::nullopt;
    }
    size_t at = c->received.find(bytes);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t end = at + bytes.size();  // the read holding byte end - 1 completed it
    size_t seen = 0;
    for (const ReceivedChunk& chunk : c->chunks) {
        seen += chunk.bytes.size();
        if (seen >= end) {
            return chunk.at;
        }
    }
    return std::nullopt;
}

std::optional<SteadyTime> ScriptedTelnetHost::acceptedAt(size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(connection);
    return c != nullptr ? std::optional<SteadyTime>(c->acceptedAt) : std::nullopt;
}

bool ScriptedTelnetHost::peerClosed(size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    Connection* c = impl_->find(connection);
    return c != nullptr && c->peerClosed;
}

std::vector<std::string> ScriptedTelnetHost::scriptErrors() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->errors;
}

}  // namespace halyx::test
