// Which network interfaces a listener announces itself on.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace halyx {

// An IP address of either family; an IPv4 address is held in its IPv6-mapped
// form, so an IPv4 address written in IPv6 form is the same value.
struct IpAddress {
    in6_addr bytes{};
    bool operator==(const IpAddress& other) const;
};

IpAddress ipv4Address(in_addr address);
IpAddress ipv6Address(const in6_addr& address);
// A numeric address text of either family; nothing for any other text.
std::optional<IpAddress> parseIpAddress(const std::string& text);
bool isIpv4(const IpAddress& address);
bool isLoopback(const IpAddress& address);
// The IPv4 address of an IPv4 (or IPv4-mapped) value.
in_addr asIpv4(const IpAddress& address);
std::string ipAddressText(const IpAddress& address);

struct NetInterface {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool loopback = false;
    bool multicast = false;
};

// The interfaces with their flags, in the order the system lists them.
Result<std::vector<NetInterface>> listNetInterfaces();
// The addresses an interface holds now.
Result<std::vector<IpAddress>> interfaceAddresses(const NetInterface& interface);
// The addresses a host name resolves to.
Result<std::vector<IpAddress>> resolveHostAddresses(const std::string& host);

using AddressReader = std::function<Result<std::vector<IpAddress>>(const NetInterface&)>;
using HostResolver = std::function<Result<std::vector<IpAddress>>(const std::string&)>;

struct InterfaceChoice {
    std::vector<NetInterface> chosen;   // each at most once, in the system's order
    std::vector<std::string> messages;  // log records, in order
};

// Chooses the interfaces for a listen host (the host part of the configured
// listener address):
//   - empty, "0.0.0.0" or "::": every up, non-loopback, multicast interface;
//   - an IP address: nothing (and no message) for a loopback address, else every
//     up, non-loopback interface that holds it;
//   - a name: resolved; when that fails, a message and every interface as for an
//     empty host; else its non-loopback addresses choose as an address does.
// When nothing is chosen (the loopback case aside) a message says so.
InterfaceChoice chooseMdnsInterfaces(const std::string& listenHost,
                                     const std::vector<NetInterface>& interfaces,
                                     const AddressReader& addressesOf, const HostResolver& resolve);

// The non-loopback IPv4 addresses among an interface's addresses.
std::vector<in_addr> publishableIpv4(const std::vector<IpAddress>& addresses);

}  // namespace halyx
