#include "discovery/mdns_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text_format.hpp"
#include "logging/utf8.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

bool IpAddress::operator==(const IpAddress& other) const {
    return std::memcmp(&bytes, &other.bytes, sizeof bytes) == 0;
}

IpAddress ipv4Address(in_addr address) {
    IpAddress ip;
    ip.bytes.s6_addr[10] = 0xff;
    ip.bytes.s6_addr[11] = 0xff;
    std::memcpy(&ip.bytes.s6_addr[12], &address, 4);
    return ip;
}

IpAddress ipv6Address(const in6_addr& address) {
    IpAddress ip;
    ip.bytes = address;
    return ip;
}

std::optional<IpAddress> parseIpAddress(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return ipv4Address(v4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return ipv6Address(v6);
    }
    return std::nullopt;
}

bool isIpv4(const IpAddress& address) {
    return IN6_IS_ADDR_V4MAPPED(&address.bytes);
}

bool isLoopback(const IpAddress& address) {
    if (isIpv4(address)) {
        return address.bytes.s6_addr[12] == 127;
    }
    return IN6_IS_ADDR_LOOPBACK(&address.bytes);
}

in_addr asIpv4(const IpAddress& address) {
    in_addr v4{};
    std::memcpy(&v4, &address.bytes.s6_addr[12], 4);
    return v4;
}

std::string ipAddressText(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (isIpv4(address)) {
        in_addr v4 = asIpv4(address);
        inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, &address.bytes, text, sizeof text);
    }
    return text;
}

Result<std::vector<NetInterface>> listNetInterfaces() {
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) {
        return errnoError("if_nameindex", errno);
    }
    UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) {
        int err = errno;
        if_freenameindex(names);
        return errnoError("socket", err);
    }
    std::vector<NetInterface> interfaces;
    for (struct if_nameindex* entry = names; entry->if_index != 0 && entry->if_name != nullptr;
         ++entry) {
        ifreq request{};
        std::strncpy(request.ifr_name, entry->if_name, IFNAMSIZ - 1);
        if (ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) {
            continue;  // gone since the listing
        }
        unsigned flags = static_cast<unsigned short>(request.ifr_flags);
        interfaces.push_back({entry->if_name, entry->if_index, (flags & IFF_UP) != 0,
                              (flags & IFF_LOOPBACK) != 0, (flags & IFF_MULTICAST) != 0});
    }
    if_freenameindex(names);
    return interfaces;
}

Result<std::vector<IpAddress>> interfaceAddresses(const NetInterface& interface) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return errnoError("getifaddrs", errno);
    }
    std::vector<IpAddress> addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || interface.name != entry->ifa_name) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            addresses.push_back(
                ipv4Address(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            addresses.push_back(
                ipv6Address(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr));
        }
    }
    freeifaddrs(list);
    return addresses;
}

Result<std::vector<IpAddress>> resolveHostAddresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        return makeError("lookup " + host + ": " + gai_strerror(rc));
    }
    std::vector<IpAddress> addresses;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            addresses.push_back(
                ipv4Address(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr));
        } else if (entry->ai_family == AF_INET6) {
            addresses.push_back(
                ipv6Address(reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr));
        }
    }
    freeaddrinfo(found);
    return addresses;
}

namespace {

bool isWildcardHost(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::";
}

std::vector<NetInterface> multicastInterfaces(const std::vector<NetInterface>& interfaces) {
    std::vector<NetInterface> chosen;
    for (const NetInterface& interface : interfaces) {
        if (interface.up && !interface.loopback && interface.multicast) {
            chosen.push_back(interface);
        }
    }
    return chosen;
}

std::vector<NetInterface> interfacesHolding(const std::vector<IpAddress>& wanted,
                                            const std::vector<NetInterface>& interfaces,
                                            const AddressReader& addressesOf) {
    std::vector<NetInterface> chosen;
    for (const NetInterface& interface : interfaces) {
        if (!interface.up || interface.loopback) {
            continue;
        }
        Result<std::vector<IpAddress>> held = addressesOf(interface);
        if (!held) {
            continue;
        }
        bool holds = std::any_of(held->begin(), held->end(), [&](const IpAddress& address) {
            return std::find(wanted.begin(), wanted.end(), address) != wanted.end();
        });
        if (holds) {
            chosen.push_back(interface);
        }
    }
    return chosen;
}

}  // namespace

InterfaceChoice chooseMdnsInterfaces(const std::string& listenHost,
                                     const std::vector<NetInterface>& interfaces,
                                     const AddressReader& addressesOf,
                                     const HostResolver& resolve) {
    InterfaceChoice choice;
    if (isWildcardHost(listenHost)) {
        choice.chosen = multicastInterfaces(interfaces);
    } else if (std::optional<IpAddress> literal = parseIpAddress(listenHost)) {
        if (isLoopback(*literal)) {
            return choice;
        }
        choice.chosen = interfacesHolding({*literal}, interfaces, addressesOf);
    } else {
        Result<std::vector<IpAddress>> resolved = resolve(listenHost);
        if (!resolved) {
            choice.messages.push_back(
                strFormat("%sError resolving \"%s\" for mDNS: %s - falling back to all interfaces",
                          std::string(warnPrefix()).c_str(), listenHost.c_str(),
                          resolved.error().message.c_str()));
            choice.chosen = multicastInterfaces(interfaces);
        } else {
            std::vector<IpAddress> wanted;
            for (const IpAddress& address : *resolved) {
                if (!isLoopback(address)) {
                    wanted.push_back(address);
                }
            }
            choice.chosen = interfacesHolding(wanted, interfaces, addressesOf);
        }
    }
    if (choice.chosen.empty()) {
        choice.messages.push_back(strFormat("%sNo suitable interfaces found for mDNS announcement.",
                                            std::string(warnPrefix()).c_str()));
    }
    return choice;
}

std::vector<in_addr> publishableIpv4(const std::vector<IpAddress>& addresses) {
    std::vector<in_addr> kept;
    for (const IpAddress& address : addresses) {
        if (isIpv4(address) && !isLoopback(address)) {
            kept.push_back(asIpv4(address));
        }
    }
    return kept;
}

}  // namespace halyx
