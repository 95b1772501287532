// The text of a connected socket's peer address.
#pragma once

#include <string>

namespace halyx {

// host:port with an IPv6 host in brackets; an IPv4-mapped IPv6 address reads
// as the IPv4 address. Empty when the socket has no peer (anymore).
std::string peerAddressText(int fd, std::string* hostOnly = nullptr);

}  // namespace halyx
