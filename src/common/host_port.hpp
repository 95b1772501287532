// TELNET target texts: host:port, or a UNIX-domain socket path.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

struct HostPort {
    std::string host;  // without brackets
    std::string port;  // as written
};

// Splits "host:port", "[v6]:port" or ":port". Fails for a missing port, too
// many colons, or misplaced brackets.
Result<HostPort> splitHostPort(std::string_view address);

// A target text that names a UNIX-domain socket: it begins with "/", "." or "\".
bool isUnixSocket(std::string_view target);

struct ParsedTarget {
    std::string host;  // the socket path for a UNIX-domain target
    int port = 0;      // 0 for a UNIX-domain target
};

// A socket path as it is; otherwise host and a decimal port with optional sign.
// Errors: "failed to split host port: %w", "invalid port: %s".
Result<ParsedTarget> parseHostPort(std::string_view target);

// host:port with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace halyx
