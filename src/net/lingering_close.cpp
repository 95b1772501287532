#include "net/lingering_close.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace halyx {

namespace {

constexpr auto lingerLimit = std::chrono::seconds(2);

struct Lingering {
    EventLoop& loop;
    UniqueFd socket;
    WatchId watch = 0;
    TimerId timer = 0;
    bool done = false;

    Lingering(EventLoop& l, UniqueFd s) : loop(l), socket(std::move(s)) {}

    void finish() {
        HALYX_ASSERT_ON_LOOP(loop);
        if (done) {
            return;
        }
        done = true;
        loop.unwatch(watch);
        loop.cancelTimer(timer);
        socket.reset();
    }

    // True when the peer has closed (or the socket failed).
    bool drain() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }
};

}  // namespace

void closeLingering(EventLoop& loop, UniqueFd socket) {
    HALYX_ASSERT_ON_LOOP(loop);
    if (!socket.valid()) {
        return;
    }
    ::shutdown(socket.get(), SHUT_WR);
    auto lingering = std::make_shared<Lingering>(loop, std::move(socket));
    if (lingering->drain()) {
        lingering->socket.reset();
        return;
    }
    // The watch and the timer keep it alive; finish() removes both. A socket
    // the epoll refuses is closed at once: there is nothing to wait on.
    Result<WatchId> watch = loop.watch(lingering->socket.get(), EPOLLIN, [lingering](uint32_t) {
        if (!lingering->done && lingering->drain()) {
            lingering->finish();
        }
    });
    if (!watch) {
        lingering->socket.reset();
        return;
    }
    lingering->watch = *watch;
    lingering->timer = loop.addTimerAfter(lingerLimit, [lingering] { lingering->finish(); });
}

}  // namespace halyx
