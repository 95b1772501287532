// A plain blocking socket client for the tests of the scripted host and the
// demo host: connect, send, read with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace halyx::test {

class SocketClient {
public:
    SocketClient() = default;
    SocketClient(SocketClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;
    ~SocketClient() { close(); }

    static SocketClient tcp(uint16_t port) {
        SocketClient client;
        client.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            client.close();
        }
        return client;
    }

    static SocketClient unixSocket(const std::string& path) {
        SocketClient client;
        client.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(client.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            client.close();
        }
        return client;
    }

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Reads until the bytes seen so far (kept across calls) contain needle, the
    // peer closes, or the timeout passes. True when needle was seen.
    bool readUntil(std::string_view needle, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (seen_.find(needle) == std::string::npos) {
            if (!readSome(deadline)) {
                return false;
            }
        }
        return true;
    }

    // Reads until the peer closes; true when it did before the timeout.
    bool readUntilClosed(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!peerClosed_) {
            if (!readSome(deadline)) {
                return peerClosed_;
            }
        }
        return true;
    }

    // The bytes of the next read (empty when the peer closed or the timeout passed).
    std::string readChunk(std::chrono::milliseconds timeout) {
        size_t before = seen_.size();
        readSome(std::chrono::steady_clock::now() + timeout);
        return seen_.substr(before);
    }

    const std::string& seen() const { return seen_; }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || peerClosed_) {
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            peerClosed_ = true;
            return false;
        }
        seen_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string seen_;
    bool peerClosed_ = false;
};

}  // namespace halyx::test
