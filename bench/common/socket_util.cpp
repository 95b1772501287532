/*
 * Opens non-blocking, close-on-exec TCP sockets for listening and connecting. A new socket goes
 * straight into a UniqueFd, so an error return further down closes it. The main address text is
 * parsed before the socket is created. startConnect merely begins a connection: the caller waits
 * until the socket is writable and then learns from pendingSocketError how it ended.
 */
#include "common/socket_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halyx::bench {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // release() empties the other object before reset closes the old descriptor, so the moved
        // number has a single owner throughout.
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Status setNonBlocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return errnoError("fcntl O_NONBLOCK", errno);
    }
    return {};
}

void setNoDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

Result<sockaddr_in> ipv4Address(const std::string& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        return makeError("not an IPv4 address: " + address);
    }
    return sa;
}

}  // namespace

Result<UniqueFd> listenTcp(const std::string& address, int port, bool reusePort) {
    auto sa = ipv4Address(address, port);
    if (!sa) {
        return sa.error();
    }
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return errnoError("socket", errno);
    }
    int on = 1;
    // Lets a restarted listener bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reusePort) {
        // Has to be set before bind, and on all the sockets that are to share the port.
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa.value()), sizeof(sockaddr_in)) < 0) {
        return errnoError("bind " + address + ":" + std::to_string(port), errno);
    }
    if (listen(fd.get(), 4096) < 0) {
        return errnoError("listen", errno);
    }
    return fd;
}

namespace {

// An IPv4 or IPv6 address (the family chosen by the text) with a port.
struct AnyAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
};

Result<AnyAddress> anyAddress(const std::string& address, int port) {
    AnyAddress any;
    // A dotted IPv4 address has no colon, so one colon settles the family: "::1" goes to the IPv6
    // branch below.
    if (address.find(':') == std::string::npos) {
        auto v4 = ipv4Address(address, port);
        if (!v4) {
            return v4.error();
        }
        memcpy(&any.storage, &v4.value(), sizeof(sockaddr_in));
        any.size = sizeof(sockaddr_in);
        return any;
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1) {
        return makeError("not an IP address: " + address);
    }
    memcpy(&any.storage, &sa, sizeof sa);
    any.size = sizeof sa;
    any.family = AF_INET6;
    return any;
}

}  // namespace

Result<UniqueFd> startConnect(const std::string& sourceAddress, const std::string& address,
                              int port) {
    auto target = anyAddress(address, port);
    if (!target) {
        return target.error();
    }
    UniqueFd fd(socket(target->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return errnoError("socket", errno);
    }
    if (!sourceAddress.empty()) {
        // Port 0 leaves the choice of source port to the kernel.
        auto source = anyAddress(sourceAddress, 0);
        if (!source) {
            return source.error();
        }
        if (source->family != target->family) {
            return makeError("source " + sourceAddress + " and target " + address +
                             " are of different families");
        }
        int on = 1;
        // Lets the kernel pick the source port at connect time, so the ports of one
        // source address are shared across destinations.
        setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&source->storage), source->size) < 0) {
            return errnoError("bind " + sourceAddress, errno);
        }
    }
    setNoDelay(fd.get());
    // EINPROGRESS is the usual answer of a non-blocking connect and counts as started. A connect
    // that succeeds at once needs no path of its own: the socket is then writable with no pending
    // error.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&target->storage), target->size) < 0 &&
        errno != EINPROGRESS) {
        return errnoError("connect " + address + ":" + std::to_string(port), errno);
    }
    return fd;
}

int pendingSocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the result has to be kept: a second call would report 0
    // for the same failure.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        return errno;
    }
    return err;
}

}  // namespace halyx::bench
