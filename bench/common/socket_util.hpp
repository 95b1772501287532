// Small socket helpers shared by the benchmark host and driver.
#pragma once

#include <string>
#include <utility>

#include "common/result.hpp"

namespace halyx::bench {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

Status setNonBlocking(int fd);
void setNoDelay(int fd);

// A non-blocking TCP listener on an IPv4 address; SO_REUSEPORT lets several threads
// listen on one port and share its connections.
Result<UniqueFd> listenTcp(const std::string& address, int port, bool reusePort);

// Starts a non-blocking connect from `sourceAddress` (empty: any) to address:port;
// IPv4 or IPv6 by the address text, both addresses of the same family.
// The connect completes when the socket becomes writable.
Result<UniqueFd> startConnect(const std::string& sourceAddress, const std::string& address,
                              int port);

// The pending error of a socket whose non-blocking connect has finished (0: connected).
int pendingSocketError(int fd);

}  // namespace halyx::bench
