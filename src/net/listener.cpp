#include "net/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/host_port.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/lifecycle.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

constexpr int listenBacklog = 4096;
constexpr int maxAcceptsPerTurn = 64;
// How long accepting pauses when the process is out of descriptors.
constexpr auto acceptPause = std::chrono::milliseconds(100);

Error listenError(const std::string& address, const std::string& step, int err) {
    return errnoError("listen tcp " + address + ": " + step, err);
}

Result<UniqueFd> bindAndListen(const std::string& address, const sockaddr* where, socklen_t length,
                               bool dualStack) {
    UniqueFd fd(socket(where->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return listenError(address, "socket", errno);
    }
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (where->sa_family == AF_INET6) {
        int v6only = dualStack ? 0 : 1;
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(fd.get(), where, length) != 0) {
        return listenError(address, "bind", errno);
    }
    if (listen(fd.get(), listenBacklog) != 0) {
        return listenError(address, "listen", errno);
    }
    return fd;
}

Result<uint16_t> parseListenPort(const std::string& address, const std::string& text) {
    std::optional<int> port = scanPort(text, PortRule::socketPort);
    if (!port) {
        return makeError("listen tcp " + address + ": invalid port " + text);
    }
    return static_cast<uint16_t>(*port);
}

Result<UniqueFd> listenAllInterfaces(const std::string& address, uint16_t port) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_any;
    Result<UniqueFd> both =
        bindAndListen(address, reinterpret_cast<const sockaddr*>(&v6), sizeof v6, true);
    if (both.ok()) {
        return both;
    }
    int err = both.error().sysErrno;
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL && err != EPROTONOSUPPORT) {
        return both;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    return bindAndListen(address, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false);
}

}  // namespace

Result<UniqueFd> openListeningSocket(const std::string& address) {
    Result<HostPort> split = splitHostPort(address);
    if (!split) {
        return makeError("listen tcp " + address + ": " + split.error().message);
    }
    Result<uint16_t> port = parseListenPort(address, split->port);
    if (!port) {
        return port.error();
    }
    if (split->host.empty()) {
        return listenAllInterfaces(address, *port);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(*port);
    int rc = getaddrinfo(split->host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        return makeError("listen tcp " + address + ": lookup " + split->host + ": " +
                         gai_strerror(rc));
    }
    Result<UniqueFd> result = bindAndListen(address, found->ai_addr, found->ai_addrlen, false);
    freeaddrinfo(found);
    return result;
}

namespace {

std::mutex announcerMutex;
ListenerAnnouncer& installedAnnouncer() {
    static auto* announcer = new ListenerAnnouncer();
    return *announcer;
}

}  // namespace

void setListenerAnnouncer(ListenerAnnouncer announcer) {
    std::lock_guard lock(announcerMutex);
    installedAnnouncer() = std::move(announcer);
}

void announceListener(const std::string& address, int listeningFd) {
    ListenerAnnouncer announcer;
    {
        std::lock_guard lock(announcerMutex);
        announcer = installedAnnouncer();
    }
    if (announcer) {
        announcer(address, listeningFd);
    }
}

int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

struct ListenerState : std::enable_shared_from_this<ListenerState> {
    EventLoop& loop;
    std::string address;
    UniqueFd socket;
    int port = 0;
    AcceptHandler onAccept;
    WatchId watch = 0;
    bool watching = false;
    bool stopped = false;
    TimePoint lastExhaustionLog{};
    bool loggedExhaustion = false;
    bool loggedWatchFailure = false;

    ListenerState(EventLoop& l, std::string a, UniqueFd s, AcceptHandler h)
        : loop(l), address(std::move(a)), socket(std::move(s)), onAccept(std::move(h)) {
        port = boundPort(socket.get());
    }

    void startWatching() {
        HALYX_ASSERT_ON_LOOP(loop);
        if (watching || stopped) {
            return;
        }
        std::weak_ptr<ListenerState> weak = weak_from_this();
        Result<WatchId> watched = loop.watch(socket.get(), EPOLLIN, [weak](uint32_t) {
            if (auto self = weak.lock()) {
                self->acceptSome();
            }
        });
        if (!watched) {
            // Not listening for now: said once, tried again shortly.
            if (!loggedWatchFailure) {
                logf("%sError watching listener for %s: %s", std::string(warnPrefix()).c_str(),
                     address.c_str(), watched.error().message.c_str());
                loggedWatchFailure = true;
            }
            retryLater();
            return;
        }
        loggedWatchFailure = false;
        watch = *watched;
        watching = true;
    }

    void retryLater() {
        std::weak_ptr<ListenerState> weak = weak_from_this();
        loop.addTimerAfter(acceptPause, [weak] {
            if (auto self = weak.lock()) {
                self->startWatching();
            }
        });
    }

    void stopWatching() {
        if (watching) {
            loop.unwatch(watch);
            watching = false;
        }
    }

    void close() {
        stopped = true;
        stopWatching();
        if (socket.valid() && ::close(socket.release()) != 0) {
            logf("%sFailed to close listener for %s: %s", std::string(warnPrefix()).c_str(),
                 address.c_str(), strerror(errno));
        }
    }

    void acceptSome() {
        for (int i = 0; i < maxAcceptsPerTurn && !stopped; ++i) {
            int fd = accept4(socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                onAccept(UniqueFd(fd));
                continue;
            }
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                return;
            }
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
                continue;  // the peer gave up before we took it; nothing to report
            }
            onAcceptError(err);
            return;
        }
    }

    void onAcceptError(int err) {
        if (gracefulShutdownMode.load() != 0) {
            close();
            return;
        }
        countOne(acceptErrorsTotal);
        bool exhausted = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
        if (!exhausted) {
            logf("%sERROR: Accept error: accept tcp %s: %s", std::string(warnPrefix()).c_str(),
                 address.c_str(), strerror(err));
            return;
        }
        TimePoint now = loop.now();
        if (!loggedExhaustion || now - lastExhaustionLog >= std::chrono::seconds(1)) {
            logf("%sERROR: Accept error: accept tcp %s: %s", std::string(warnPrefix()).c_str(),
                 address.c_str(), strerror(err));
            lastExhaustionLog = now;
            loggedExhaustion = true;
        }
        stopWatching();
        retryLater();
    }
};

Listener::Listener(EventLoop& loop, std::string address, UniqueFd socket, AcceptHandler onAccept)
    : state_(std::make_shared<ListenerState>(loop, std::move(address), std::move(socket),
                                             std::move(onAccept))) {}

Listener::~Listener() {
    stop();
}

void Listener::start() {
    auto state = state_;
    state->loop.post([state] { state->startWatching(); });
}

void Listener::stop() {
    auto state = state_;
    if (state->loop.inLoopThread()) {
        state->close();
    } else {
        state->loop.post([state] { state->close(); });
    }
}

const std::string& Listener::address() const {
    return state_->address;
}

int Listener::port() const {
    return state_->port;
}

}  // namespace halyx
