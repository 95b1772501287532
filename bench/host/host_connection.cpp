#include "host/host_connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "common/host_protocol.hpp"

namespace halyx::bench {

namespace {

constexpr size_t kPatternSize = 256 * 1024;

const std::array<char, kPatternSize>& bulkPattern() {
    static const std::array<char, kPatternSize> pattern = [] {
        std::array<char, kPatternSize> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>('!' + i % 94);  // printable: no NUL, no IAC
        }
        return bytes;
    }();
    return pattern;
}

void runCommand(HostConnection& conn) {
    const std::string& line = conn.command;
    if (line.empty()) {
        return;
    }
    if (line[0] == 'Q') {
        conn.quiet = true;
    } else if (line[0] == 'E') {
        conn.quiet = false;
    } else if (line[0] == 'S') {
        std::from_chars(line.data() + 1, line.data() + line.size(), conn.sinkLeft);
        if (conn.sinkLeft == 0) {
            conn.pending.append(kSunk);
        }
    } else if (line[0] == 'X') {
        conn.pending.append(kBye);
        conn.closing = true;
    } else if (line[0] == 'R') {
        conn.reset = true;
    } else if (line[0] == 'B') {
        uint64_t count = 0;
        std::from_chars(line.data() + 1, line.data() + line.size(), count);
        conn.bulkForever = count == 0;
        conn.bulkLeft = count;
    }
}

// Takes what a sink still wants of `size` input bytes; returns how many it took.
size_t takeSunk(HostConnection& conn, size_t size) {
    size_t take = conn.sinkLeft < size ? static_cast<size_t>(conn.sinkLeft) : size;
    conn.sinkLeft -= take;
    if (take > 0 && conn.sinkLeft == 0) {
        conn.pending.append(kSunk);
    }
    return take;
}

void takeByte(HostConnection& conn, char byte) {
    if (conn.shutDown || conn.reset) {
        return;  // leaving: nothing more is answered
    }
    if (conn.inCommand) {
        if (byte == '\n') {
            runCommand(conn);
            conn.inCommand = false;
            conn.command.clear();
        } else if (byte != '\r') {
            conn.command.push_back(byte);
        }
        return;
    }
    if (byte == kCommandByte) {
        conn.inCommand = true;
        return;
    }
    if (!conn.quiet) {
        conn.pending.push_back(byte);
    }
}

// Sends bytes; returns how many the socket took, -1 on a hard error.
ssize_t sendSome(int fd, const char* data, size_t size) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }
    return sent;
}

bool flushPending(HostConnection& conn) {
    while (!conn.pending.empty()) {
        ssize_t sent = sendSome(conn.fd.get(), conn.pending.data(), conn.pending.size());
        if (sent < 0) {
            return false;
        }
        if (sent == 0) {
            return true;
        }
        conn.pending.erase(0, static_cast<size_t>(sent));
    }
    return true;
}

bool flushBulk(HostConnection& conn) {
    const auto& pattern = bulkPattern();
    while (conn.bulkForever || conn.bulkLeft > 0) {
        size_t offset = conn.bulkOffset % pattern.size();
        size_t size = pattern.size() - offset;
        if (!conn.bulkForever && conn.bulkLeft < size) {
            size = static_cast<size_t>(conn.bulkLeft);
        }
        ssize_t sent = sendSome(conn.fd.get(), pattern.data() + offset, size);
        if (sent < 0) {
            return false;
        }
        if (sent == 0) {
            return true;
        }
        conn.bulkOffset += static_cast<uint64_t>(sent);
        if (!conn.bulkForever) {
            conn.bulkLeft -= static_cast<uint64_t>(sent);
        }
    }
    return true;
}

}  // namespace

HostStep onHostReadable(HostConnection& conn) {
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(conn.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) {
            return HostStep::close;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            return HostStep::close;
        }
        size_t size = static_cast<size_t>(got);
        for (size_t i = 0; i < size;) {
            if (conn.sinkLeft > 0) {
                i += takeSunk(conn, size - i);
            } else {
                takeByte(conn, buffer[i++]);
            }
        }
        if (conn.reset) {
            linger hard{1, 0};
            setsockopt(conn.fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return HostStep::close;
        }
        if (static_cast<size_t>(got) < sizeof buffer) {
            break;
        }
    }
    return flushHost(conn);
}

HostStep flushHost(HostConnection& conn) {
    if (!flushPending(conn)) {
        return HostStep::close;
    }
    if (conn.pending.empty() && !flushBulk(conn)) {
        return HostStep::close;
    }
    if (conn.closing && conn.pending.empty() && !conn.shutDown) {
        // A FIN after the last byte; the socket is closed at the peer's own end,
        // so no unread input turns the close into a reset.
        shutdown(conn.fd.get(), SHUT_WR);
        conn.shutDown = true;
    }
    return HostStep::keep;
}

bool hostHasOutput(const HostConnection& conn) {
    return !conn.pending.empty() || conn.bulkForever || conn.bulkLeft > 0;
}

}  // namespace halyx::bench
