#include "net/dial.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/host_port.hpp"
#include "runtime/worker_pool.hpp"

namespace halyx {

struct DialState : std::enable_shared_from_this<DialState> {
    EventLoop& loop;
    std::string target;
    DialCallback done;
    bool finished = false;
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
    size_t nextAddress = 0;
    UniqueFd pending;
    WatchId watch = 0;
    bool watching = false;
    Error firstError;
    bool haveError = false;

    DialState(EventLoop& l, std::string t, DialCallback d)
        : loop(l), target(std::move(t)), done(std::move(d)) {}

    void finish(Result<UniqueFd> result) {
        if (finished) {
            return;
        }
        finished = true;
        stopWatching();
        DialCallback callback = std::move(done);
        done = nullptr;
        callback(std::move(result));
    }

    void stopWatching() {
        if (watching) {
            loop.unwatch(watch);
            watching = false;
        }
    }
};

void DialHandle::cancel() {
    if (!state_) {
        return;
    }
    auto state = state_;
    auto cancelOnLoop = [state] {
        if (!state->finished) {
            state->finished = true;
            state->stopWatching();
            state->pending.reset();
            state->done = nullptr;
        }
    };
    if (state->loop.inLoopThread()) {
        cancelOnLoop();
    } else {
        state->loop.post(cancelOnLoop);
    }
}

namespace {

Error tcpError(const std::string& target, const std::string& what) {
    return makeError("failed to dial TCP socket: dial tcp " + target + ": " + what);
}

void tryNextAddress(const std::shared_ptr<DialState>& state);

void onConnectReady(const std::shared_ptr<DialState>& state) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(state->pending.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    state->stopWatching();
    if (error == 0) {
        state->finish(std::move(state->pending));
        return;
    }
    if (!state->haveError) {
        state->firstError = tcpError(state->target, std::string("connect: ") + strerror(error));
        state->firstError.sysErrno = error;
        state->haveError = true;
    }
    state->pending.reset();
    tryNextAddress(state);
}

void tryNextAddress(const std::shared_ptr<DialState>& state) {
    while (state->nextAddress < state->addresses.size()) {
        size_t index = state->nextAddress++;
        const sockaddr_storage& address = state->addresses[index];
        UniqueFd fd(socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            if (!state->haveError) {
                state->firstError =
                    tcpError(state->target, std::string("socket: ") + strerror(errno));
                state->haveError = true;
            }
            continue;
        }
        int rc =
            connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), state->lengths[index]);
        if (rc == 0) {
            state->finish(std::move(fd));
            return;
        }
        if (errno == EINPROGRESS) {
            // The watch keeps the dial alive; finish() and cancel() remove it.
            Result<WatchId> watch = state->loop.watch(fd.get(), EPOLLOUT, [state](uint32_t) {
                if (!state->finished) {
                    onConnectReady(state);
                }
            });
            if (watch) {
                state->pending = std::move(fd);
                state->watch = *watch;
                state->watching = true;
                return;
            }
            if (!state->haveError) {
                state->firstError = tcpError(state->target, watch.error().message);
                state->firstError.sysErrno = watch.error().sysErrno;
                state->haveError = true;
            }
            continue;
        }
        if (!state->haveError) {
            state->firstError = tcpError(state->target, std::string("connect: ") + strerror(errno));
            state->firstError.sysErrno = errno;
            state->haveError = true;
        }
    }
    state->finish(state->haveError ? state->firstError : tcpError(state->target, "no address"));
}

// Numeric hosts (and the empty host, meaning this machine) need no lookup.
bool numericAddress(const std::string& host, uint16_t port, sockaddr_storage& out,
                    socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    if (host.empty()) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
        return true;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
        return true;
    }
    return false;
}

void dialUnix(const std::shared_ptr<DialState>& state) {
    auto fail = [&](int err) {
        Error cause = errnoError("dial unix " + state->target, err);
        state->finish(wrapError("failed to dial UNIX domain socket", cause));
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (state->target.size() >= sizeof address.sun_path) {
        fail(ENAMETOOLONG);
        return;
    }
    std::memcpy(address.sun_path, state->target.data(), state->target.size());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        fail(errno);
        return;
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(errno);
        return;
    }
    state->finish(std::move(fd));
}

void dialTcp(const std::shared_ptr<DialState>& state) {
    Result<HostPort> split = splitHostPort(state->target);
    if (!split) {
        state->finish(wrapError("failed to dial TCP socket", split.error()));
        return;
    }
    std::optional<int> port = scanPort(split->port, PortRule::socketPort);
    if (!port) {
        state->finish(tcpError(state->target, "invalid port " + split->port));
        return;
    }
    sockaddr_storage address;
    socklen_t length = 0;
    if (numericAddress(split->host, static_cast<uint16_t>(*port), address, length)) {
        state->addresses.push_back(address);
        state->lengths.push_back(length);
        tryNextAddress(state);
        return;
    }
    std::string host = split->host;
    std::string service = std::to_string(*port);
    EventLoop* loop = &state->loop;
    dialResolvePool().submit([state, loop, host, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::vector<sockaddr_storage> addresses;
        std::vector<socklen_t> lengths;
        std::string failure;
        if (rc != 0) {
            failure = "lookup " + host + ": " + gai_strerror(rc);
        } else {
            for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
                sockaddr_storage copy{};
                std::memcpy(&copy, ai->ai_addr, ai->ai_addrlen);
                addresses.push_back(copy);
                lengths.push_back(ai->ai_addrlen);
            }
            freeaddrinfo(found);
        }
        loop->post([state, addresses, lengths, failure] {
            if (state->finished) {
                return;
            }
            if (!failure.empty()) {
                state->finish(tcpError(state->target, failure));
                return;
            }
            state->addresses = addresses;
            state->lengths = lengths;
            tryNextAddress(state);
        });
    });
}

}  // namespace

DialHandle dialDest(EventLoop& loop, const std::string& target, DialCallback done) {
    HALYX_ASSERT_ON_LOOP(loop);
    auto state = std::make_shared<DialState>(loop, target, std::move(done));
    if (isUnixSocket(target)) {
        dialUnix(state);
    } else {
        dialTcp(state);
    }
    return DialHandle(state);
}

}  // namespace halyx
