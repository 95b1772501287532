// One responder on its own thread, inside a network namespace of the test's
// thread (only its loopback interface, so nothing leaves the machine): it
// answers questions, whatever their letter case and unicast bit, and sends its
// goodbye when stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/mdns.hpp"
#include "discovery/mdns_responder.hpp"
#include "process/lifecycle.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {
namespace {

constexpr uint16_t ptrType = 12;

// Moves the test's thread into a namespace of its own with the loopback
// interface up and able to carry multicast; false where that is not allowed.
bool enterFreshNetworkNamespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) {
        return false;
    }
    request.ifr_flags |= IFF_UP | IFF_MULTICAST;
    return ioctl(probe.get(), SIOCSIFFLAGS, &request) == 0;
}

std::string encodeName(const std::string& dotted) {
    std::string wire;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        std::string label = dotted.substr(start, dot - start);
        wire.push_back(static_cast<char>(label.size()));
        wire += label;
        start = dot + 1;
    }
    return wire + '\0';
}

std::string question(const std::string& name, uint16_t type, bool unicastAnswer) {
    std::string packet("\x12\x34\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    packet += encodeName(name);
    uint16_t klass = unicastAnswer ? 0x8001 : 0x0001;
    packet += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff),
               static_cast<char>(klass >> 8), static_cast<char>(klass & 0xff)};
    return packet;
}

struct Answer {
    std::string name;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::string target;  // of a pointer record
};

// Reads a possibly compressed name at offset; moves offset past it.
std::string readName(const std::string& packet, size_t& offset) {
    std::string name;
    size_t at = offset;
    bool jumped = false;
    for (int guard = 0; guard < 64 && at < packet.size(); ++guard) {
        auto length = static_cast<unsigned char>(packet[at]);
        if (length == 0) {
            if (!jumped) {
                offset = at + 1;
            }
            return name;
        }
        if ((length & 0xc0) == 0xc0) {
            size_t pointer = ((length & 0x3f) << 8) | static_cast<unsigned char>(packet[at + 1]);
            if (!jumped) {
                offset = at + 2;
            }
            jumped = true;
            at = pointer;
            continue;
        }
        name += packet.substr(at + 1, length) + ".";
        at += 1 + length;
    }
    return name;
}

uint32_t readNumber(const std::string& packet, size_t offset, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | static_cast<unsigned char>(packet[offset + i]);
    }
    return value;
}

std::vector<Answer> answersOf(const std::string& packet) {
    std::vector<Answer> answers;
    if (packet.size() < 12 || (packet[2] & 0x80) == 0) {
        return answers;  // not a response
    }
    size_t offset = 12;
    for (uint32_t i = 0; i < readNumber(packet, 4, 2); ++i) {
        readName(packet, offset);
        offset += 4;
    }
    for (uint32_t i = 0; i < readNumber(packet, 6, 2) && offset < packet.size(); ++i) {
        Answer answer;
        answer.name = readName(packet, offset);
        answer.type = static_cast<uint16_t>(readNumber(packet, offset, 2));
        answer.ttl = readNumber(packet, offset + 4, 4);
        uint32_t length = readNumber(packet, offset + 8, 2);
        size_t data = offset + 10;
        if (answer.type == ptrType) {
            answer.target = readName(packet, data);
        }
        offset += 10 + length;
        answers.push_back(answer);
    }
    return answers;
}

UniqueFd udpSocket(uint16_t port, bool joinGroup, unsigned interfaceIndex) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreqn group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(interfaceIndex);
    if (joinGroup) {
        setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    }
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group);
    return fd;
}

void ask(int fd, const std::string& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Waits for responses on the socket with the service's pointers to every one
// of targets (with that time to live, when given).
bool awaitPointers(int fd, std::set<std::string> targets, std::chrono::milliseconds limit,
                   std::optional<uint32_t> ttl = std::nullopt) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!targets.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[9000];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            continue;
        }
        for (const Answer& answer : answersOf(std::string(buffer, static_cast<size_t>(n)))) {
            if (answer.type == ptrType && answer.name == "_ssh._tcp.local." &&
                (!ttl || answer.ttl == *ttl)) {
                targets.erase(answer.target);
            }
        }
    }
    return true;
}

bool awaitPointer(int fd, const std::string& target, std::chrono::milliseconds limit,
                  std::optional<uint32_t> ttl = std::nullopt) {
    return awaitPointers(fd, {target}, limit, ttl);
}

TEST(MdnsResponder, AnswersQuestionsAndSaysGoodbyeWhenStopped) {
    if (!enterFreshNetworkNamespace()) {
        GTEST_SKIP() << "needs a network namespace of its own (root, CAP_SYS_ADMIN)";
    }
    NetInterface loopback{"lo", if_nametoindex("lo"), true, true, true};
    in_addr address{};
    inet_pton(AF_INET, "127.0.0.1", &address);
    MdnsService service{"default-2222",
                        "_ssh._tcp",
                        "local.",
                        "gw.",
                        2222,
                        {address},
                        {"user=default", "target=t:23"}};
    UniqueFd group = udpSocket(5353, true, loopback.index);
    UniqueFd asker = udpSocket(0, false, loopback.index);

    Result<std::unique_ptr<MdnsResponder>> responder = MdnsResponder::start(loopback, service);
    ASSERT_TRUE(responder) << responder.error().message;
    const std::string instance = "default-2222._ssh._tcp.local.";
    // Announced by itself, once probing is done.
    EXPECT_TRUE(awaitPointer(group.get(), instance, std::chrono::seconds(3))) << "announcement";

    // A one-shot question from another port, in other letters and with the
    // unicast bit: answered to that port.
    ask(asker.get(), question("_SSH._Tcp.LOCAL.", ptrType, true));
    EXPECT_TRUE(awaitPointer(asker.get(), instance, std::chrono::seconds(1)))
        << "answer to the asking port";

    (*responder)->requestStop();
    EXPECT_TRUE(
        (*responder)->waitStopped(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    EXPECT_TRUE(awaitPointer(group.get(), instance, std::chrono::seconds(1), 0u))
        << "goodbye: the pointer once more with a time to live of zero";
}

// The announcement's responders, on the loopback interface taken for an
// ordinary one: the shutdown signal ends every one of them with its goodbye.
TEST(MdnsResponders, TheShutdownSignalSendsEveryGoodbye) {
    if (!enterFreshNetworkNamespace()) {
        GTEST_SKIP() << "needs a network namespace of its own (root, CAP_SYS_ADMIN)";
    }
    unsigned index = if_nametoindex("lo");
    MdnsPlatform platform = systemMdnsPlatform();
    platform.listInterfaces = [index]() -> Result<std::vector<NetInterface>> {
        return std::vector<NetInterface>{{"lo", index, true, false, true}};
    };
    platform.addressesOf = [](const NetInterface&) -> Result<std::vector<IpAddress>> {
        return std::vector<IpAddress>{*parseIpAddress("192.0.2.1")};
    };
    UniqueFd group = udpSocket(5353, true, index);
    announceMDNSWith(platform, "[::]:2222", "", {{"bob", "b:23"}}, "_ssh._tcp", "t:23");
    EXPECT_TRUE(awaitPointer(group.get(), "bob-2222._ssh._tcp.local.", std::chrono::seconds(3)));

    shutdownSignal.fire();
    EXPECT_TRUE(awaitPointers(group.get(),
                              {"default-2222._ssh._tcp.local.", "bob-2222._ssh._tcp.local."},
                              std::chrono::seconds(2), 0u));
}

}  // namespace
}  // namespace halyx
