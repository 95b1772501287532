// What one mDNS responder publishes: a DNS-SD service instance, its host name
// and addresses, and the checks that make it publishable.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace halyx {

inline constexpr char mdnsDomain[] = "local.";

struct MdnsService {
    std::string instance;     // "default-2222", one DNS label
    std::string serviceType;  // "_ssh._tcp"
    std::string domain;       // "local."
    std::string hostName;     // ends in a dot; used as it is, not placed under the domain
    uint16_t port = 0;
    std::vector<in_addr> addresses;  // IPv4, network byte order
    std::vector<std::string> txt;    // TXT strings, in order
};

// "_ssh._tcp.local."
std::string serviceTypeName(const MdnsService& service);
// "default-2222._ssh._tcp.local."
std::string serviceInstanceName(const MdnsService& service);

// The machine's host name as the system reports it.
Result<std::string> readMachineHostName();

// The published host name: the machine's name with "." appended when it does
// not already end in one.
std::string publishedHostName(const std::string& machineName);

// Builds a description and checks that every name and string fits DNS and the
// responder: the instance is one label of 1 to 63 bytes without a dot, every
// label of the type and the host name has 1 to 63 bytes, a whole name at most
// 255 bytes, every TXT string at most 255 bytes.
Result<MdnsService> describeMdnsService(std::string instance, std::string serviceType,
                                        std::string hostName, uint16_t port,
                                        std::vector<in_addr> addresses,
                                        std::vector<std::string> txt);

// The instance for the default target: "default-PORT", TXT "user=default" and
// "target=" with the default target.
Result<MdnsService> describeDefaultTarget(uint16_t port, const std::string& serviceType,
                                          const std::string& hostName,
                                          const std::vector<in_addr>& addresses,
                                          const std::string& defaultTarget);

// The instance for an alternate route: "USER-PORT", TXT "user=USER" and
// "target=TARGET".
Result<MdnsService> describeAlternateRoute(const std::string& user, const std::string& target,
                                           uint16_t port, const std::string& serviceType,
                                           const std::string& hostName,
                                           const std::vector<in_addr>& addresses);

// The TXT record's data: each string with its length byte in front.
std::string txtRecordData(const std::vector<std::string>& strings);

}  // namespace halyx
