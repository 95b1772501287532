#include "host/host_loop.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "common/host_protocol.hpp"
#include "host/host_connection.hpp"

namespace halyx::bench {

namespace {

struct HostLoop {
    UniqueFd epoll;
    UniqueFd listener;
    std::unordered_map<HostConnection*, std::unique_ptr<HostConnection>> connections;
};

void watch(HostLoop& loop, HostConnection& conn, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | (conn.writeWatched ? uint32_t{EPOLLOUT} : 0u);
    ev.data.ptr = &conn;
    epoll_ctl(loop.epoll.get(), op, conn.fd.get(), &ev);
}

void drop(HostLoop& loop, HostConnection* conn) {
    epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
    loop.connections.erase(conn);
}

// Watches for writability exactly while output waits for the socket.
void settle(HostLoop& loop, HostConnection& conn, HostStep step) {
    if (step == HostStep::close) {
        drop(loop, &conn);
        return;
    }
    bool wantWrite = hostHasOutput(conn);
    if (wantWrite != conn.writeWatched) {
        conn.writeWatched = wantWrite;
        watch(loop, conn, EPOLL_CTL_MOD);
    }
}

void acceptAll(HostLoop& loop) {
    for (;;) {
        int fd = accept4(loop.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN, or out of descriptors: the next readiness retries
        }
        setNoDelay(fd);
        auto conn = std::make_unique<HostConnection>();
        conn->fd.reset(fd);
        conn->pending.assign(kGreeting);
        HostConnection& ref = *conn;
        loop.connections.emplace(conn.get(), std::move(conn));
        watch(loop, ref, EPOLL_CTL_ADD);
        settle(loop, ref, flushHost(ref));
    }
}

}  // namespace

Status runHostLoop(UniqueFd listener) {
    HostLoop loop;
    loop.listener = std::move(listener);
    loop.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!loop.epoll.valid()) {
        return errnoError("epoll_create1", errno);
    }
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(loop.epoll.get(), EPOLL_CTL_ADD, loop.listener.get(), &lev);
    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(loop.epoll.get(), events, 256, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errnoError("epoll_wait", errno);
        }
        for (int i = 0; i < n; ++i) {
            auto* conn = static_cast<HostConnection*>(events[i].data.ptr);
            if (conn == nullptr) {
                acceptAll(loop);
                continue;
            }
            if (loop.connections.count(conn) == 0) {
                continue;  // dropped earlier in this batch
            }
            HostStep step = HostStep::keep;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                step = onHostReadable(*conn);
            } else if (events[i].events & EPOLLOUT) {
                step = flushHost(*conn);
            }
            settle(loop, *conn, step);
        }
    }
}

}  // namespace halyx::bench
