// What the gateway offers in its first key exchange message, read off the
// wire: every name-list is a comma-separated list of names, none of them
// empty (libssh's own default cipher list ends in a comma).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gateway/ssh/ssh_server.hpp"
#include "runtime/unique_fd.hpp"
#include "support/gateway_fixture.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned char kexinitMessage = 20;
constexpr const char* nameListTitles[] = {
    "kex",       "host key",         "ciphers ctos",     "ciphers stoc",   "MACs ctos",
    "MACs stoc", "compression ctos", "compression stoc", "languages ctos", "languages stoc"};

// Reads exactly length bytes, or fewer when the peer ends or 5 s pass.
std::string readExactly(int fd, size_t length) {
    std::string bytes;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (bytes.size() < length && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, length - bytes.size()));
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

uint32_t bigEndian32(std::string_view bytes) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[3]));
}

// The payload of the server's first binary packet, after the version lines.
std::optional<std::string> firstPacketPayload(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    std::string ours = "SSH-2.0-kexinit_probe\r\n";
    if (::write(fd.get(), ours.data(), ours.size()) != static_cast<ssize_t>(ours.size())) {
        return std::nullopt;
    }
    // The server's version line, one byte at a time up to its line feed.
    std::string line;
    while (line.empty() || line.back() != '\n') {
        std::string byte = readExactly(fd.get(), 1);
        if (byte.empty() || line.size() > 255) {
            return std::nullopt;
        }
        line += byte;
    }
    if (line.rfind("SSH-2.0-", 0) != 0) {
        return std::nullopt;
    }
    std::string head = readExactly(fd.get(), 5);
    if (head.size() != 5) {
        return std::nullopt;
    }
    uint32_t packetLength = bigEndian32(head);
    size_t padding = static_cast<unsigned char>(head[4]);
    if (packetLength < padding + 1 || packetLength > 35000) {
        return std::nullopt;
    }
    std::string rest = readExactly(fd.get(), packetLength - 1);
    if (rest.size() != packetLength - 1) {
        return std::nullopt;
    }
    return rest.substr(0, rest.size() - padding);
}

// The ten name-lists of a KEXINIT payload, in order.
std::optional<std::vector<std::string>> nameLists(const std::string& payload) {
    if (payload.size() < 17 || static_cast<unsigned char>(payload[0]) != kexinitMessage) {
        return std::nullopt;
    }
    std::vector<std::string> lists;
    size_t at = 17;  // the message number and the 16-byte cookie
    for (int i = 0; i < 10; ++i) {
        if (at + 4 > payload.size()) {
            return std::nullopt;
        }
        uint32_t length = bigEndian32(std::string_view(payload).substr(at, 4));
        at += 4;
        if (at + length > payload.size()) {
            return std::nullopt;
        }
        lists.push_back(payload.substr(at, length));
        at += length;
    }
    return lists;
}

std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) {
            return names;
        }
        start = comma + 1;
    }
}

using KexinitOffer = GatewayFixture;

TEST_F(KexinitOffer, NoNameListHoldsAnEmptyNameAndTheCiphersAreOurs) {
    startGateway();
    std::optional<std::string> payload = firstPacketPayload(port());
    ASSERT_TRUE(payload.has_value());
    std::optional<std::vector<std::string>> lists = nameLists(*payload);
    ASSERT_TRUE(lists.has_value());
    for (size_t i = 0; i < lists->size(); ++i) {
        const std::string& list = (*lists)[i];
        if (list.empty()) {
            continue;  // an empty list (no languages) names nothing
        }
        for (const std::string& name : splitNames(list)) {
            EXPECT_FALSE(name.empty()) << nameListTitles[i] << ": \"" << list << "\"";
        }
    }
    EXPECT_EQ((*lists)[2], offeredCiphers);
    EXPECT_EQ((*lists)[3], offeredCiphers);
}

}  // namespace
}  // namespace halyx::test
