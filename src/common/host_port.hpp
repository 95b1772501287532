// TELNET target texts: host:port, or a UNIX-domain socket path.
#pragma once

#include <optional>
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

// How a port text is read: an optional sign, then decimal digits only.
enum class PortRule {
    // The TELNET target's rule: any value whose size fits an int ("+23" is
    // 23, "-1" is -1); whether a socket can use it is the dial's question.
    anyInt,
    // What a socket can use: 0 to 65535 (the dial and the listener).
    socketPort,
};

// The port number of the text under the rule; nothing when it holds none.
std::optional<int> scanPort(std::string_view text, PortRule rule);

// A socket path as it is; otherwise host and a decimal port with optional sign.
// Errors: "failed to split host port: %w", "invalid port: %s".
Result<ParsedTarget> parseHostPort(std::string_view target);

// host:port with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace halyx
