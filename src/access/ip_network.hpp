// IP addresses and networks as the address lists read, show and match them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyx {

enum class IpFamily : uint8_t { v4, v6 };

struct InetAddress {
    IpFamily family = IpFamily::v4;
    // Network byte order; an IPv4 address uses the first four bytes.
    std::array<uint8_t, 16> bytes{};
};

struct Network {
    IpFamily family = IpFamily::v4;
    std::array<uint8_t, 16> bytes{};  // host bits zero
    int prefixLength = 0;             // 0-32 for IPv4, 0-128 for IPv6
    bool operator==(const Network&) const = default;
};

// A bare address: a dotted quad of four decimal fields without leading zeros,
// or an IPv6 address in the text forms of RFC 4291 (a dotted quad may end it).
// No zone suffix. An IPv4-mapped IPv6 address reads as the IPv4 address.
std::optional<InetAddress> parseIpAddress(std::string_view text);

// "address/prefix" with the host bits cleared, or a bare address as a
// one-host network. A mapped IPv4 network (::ffff:a.b.c.d/96 and longer) is
// the IPv4 network it covers.
std::optional<Network> parseNetwork(std::string_view text);

// 10.0.0.0/8, 2001:db8::/32: the address in its family's standard form
// (RFC 5952 for IPv6), "/", the prefix length.
std::string networkText(const Network& network);

// Same family, and the first prefixLength bits agree.
bool networkContains(const Network& network, const InetAddress& address);

}  // namespace halyx
