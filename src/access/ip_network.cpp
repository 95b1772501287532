#include "access/ip_network.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace halyx {

namespace {

constexpr int maxPrefix(IpFamily family) {
    return family == IpFamily::v4 ? 32 : 128;
}

// One to three decimal digits, nothing else.
std::optional<int> parseSmallDecimal(std::string_view text) {
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// A field of a dotted quad: no leading zero, at most 255.
std::optional<uint8_t> parseOctet(std::string_view field) {
    std::optional<int> value = parseSmallDecimal(field);
    if (!value || *value > 255 || (field.size() > 1 && field[0] == '0')) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(*value);
}

std::optional<InetAddress> parseIpv4(std::string_view text) {
    InetAddress address;
    address.family = IpFamily::v4;
    for (int field = 0; field < 4; ++field) {
        size_t dot = text.find('.');
        bool last = field == 3;
        if (last != (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        std::optional<uint8_t> octet = parseOctet(text.substr(0, dot));
        if (!octet) {
            return std::nullopt;
        }
        address.bytes[field] = *octet;
        text = last ? std::string_view() : text.substr(dot + 1);
    }
    return address;
}

bool isMappedIpv4(const std::array<uint8_t, 16>& bytes) {
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<InetAddress> parseIpv6(std::string_view text) {
    // inet_pton reads exactly the RFC 4291 forms (no zone, no brackets); it
    // needs a terminated string, so a NUL byte in the text would end it early.
    if (text.size() > 45 || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string terminated(text);
    InetAddress address;
    address.family = IpFamily::v6;
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) != 1) {
        return std::nullopt;
    }
    return address;
}

void clearHostBits(std::array<uint8_t, 16>& bytes, int prefixLength) {
    for (int bit = prefixLength; bit < 128; ++bit) {
        bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    }
}

std::string ipv6Text(const std::array<uint8_t, 16>& bytes) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && groups[i] == 0) {
            ++i;
        }
        if (i - start > bestLength) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    if (bestLength < 2) {
        bestStart = -1;
    }
    std::string text;
    char group[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        std::snprintf(group, sizeof group, "%x", groups[i]);
        text += group;
    }
    return text;
}

}  // namespace

std::optional<InetAddress> parseIpAddress(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        return parseIpv4(text);
    }
    std::optional<InetAddress> address = parseIpv6(text);
    if (address && isMappedIpv4(address->bytes)) {
        InetAddress v4;
        v4.family = IpFamily::v4;
        for (int i = 0; i < 4; ++i) {
            v4.bytes[i] = address->bytes[12 + i];
        }
        return v4;
    }
    return address;
}

std::optional<Network> parseNetwork(std::string_view text) {
    size_t slash = text.find('/');
    std::string_view addressText = text.substr(0, slash);
    std::optional<InetAddress> address;
    int prefixLength = 0;
    if (slash == std::string_view::npos) {
        address = parseIpAddress(addressText);
        if (!address) {
            return std::nullopt;
        }
        prefixLength = maxPrefix(address->family);
    } else {
        // Leading zeros are read as decimal.
        std::optional<int> length = parseSmallDecimal(text.substr(slash + 1));
        if (!length) {
            return std::nullopt;
        }
        // The address as written: a mapped IPv4 address stays IPv6 until the
        // prefix length says how much of it the network covers.
        address = addressText.find(':') == std::string_view::npos ? parseIpv4(addressText)
                                                                  : parseIpv6(addressText);
        if (!address || *length > maxPrefix(address->family)) {
            return std::nullopt;
        }
        prefixLength = *length;
        if (address->family == IpFamily::v6 && prefixLength >= 96 && isMappedIpv4(address->bytes)) {
            InetAddress v4;
            for (int i = 0; i < 4; ++i) {
                v4.bytes[i] = address->bytes[12 + i];
            }
            address = v4;
            prefixLength -= 96;
        }
    }
    Network network;
    network.family = address->family;
    network.bytes = address->bytes;
    network.prefixLength = prefixLength;
    // For IPv4 this also keeps the unused twelve bytes zero.
    clearHostBits(network.bytes, prefixLength);
    return network;
}

std::string networkText(const Network& network) {
    std::string text;
    if (network.family == IpFamily::v4) {
        char quad[16];
        std::snprintf(quad, sizeof quad, "%u.%u.%u.%u", network.bytes[0], network.bytes[1],
                      network.bytes[2], network.bytes[3]);
        text = quad;
    } else {
        text = ipv6Text(network.bytes);
    }
    return text + "/" + std::to_string(network.prefixLength);
}

bool networkContains(const Network& network, const InetAddress& address) {
    if (network.family != address.family) {
        return false;
    }
    int fullBytes = network.prefixLength / 8;
    for (int i = 0; i < fullBytes; ++i) {
        if (network.bytes[i] != address.bytes[i]) {
            return false;
        }
    }
    int restBits = network.prefixLength % 8;
    if (restBits == 0) {
        return true;
    }
    auto mask = static_cast<uint8_t>(0xff00u >> restBits);
    return (network.bytes[fullBytes] & mask) == (address.bytes[fullBytes] & mask);
}

}  // namespace halyx
