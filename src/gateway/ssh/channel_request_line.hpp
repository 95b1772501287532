// libssh 0.10's log line announcing a channel request, read back. The request
// name in it is the client's: any bytes but NUL, libssh's own words included.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halyx {

struct CapturedChannelRequest {
    std::string name;
    int localChannel = 0;
    int remoteChannel = 0;
    bool wantReply = false;
};

// libssh formats a log line into 1024 bytes and hands its callback
// "<function>: <line>" cut again to 1024 bytes, so a line reaches us with at
// most this many bytes, and one that long may have been cut short.
constexpr size_t libsshLogLineLimit = 1023;

// Reads one line of libssh's log ("<function>: <text>", as libssh's log
// callback receives it) for the channel request it announces. A line that may
// have been cut short by libssh's line limit, or any other line, gives nothing.
std::optional<CapturedChannelRequest> parseChannelRequestLine(std::string_view line);

}  // namespace halyx
