// One TELNET connection of the benchmark host: echo, bulk, sink and quiet modes.
#pragma once

#include <cstdint>
#include <string>

#include "common/socket_util.hpp"

namespace halyx::bench {

struct HostConnection {
    UniqueFd fd;
    bool quiet = false;         // drop input instead of echoing it
    bool inCommand = false;     // reading a command line after the command byte
    std::string command;        // the command line so far
    std::string pending;        // echo bytes the socket has not taken yet
    uint64_t bulkLeft = 0;      // bulk bytes still to send
    bool bulkForever = false;   // "B0": bulk until the peer goes
    uint64_t bulkOffset = 0;    // where the next bulk byte starts in the pattern
    uint64_t sinkLeft = 0;      // "S<n>": input bytes still to take silently
    bool writeWatched = false;  // registered for EPOLLOUT
    bool closing = false;       // "X": end our side once the pending bytes are out
    bool shutDown = false;      // our side is ended; input is dropped until the peer's end
    bool reset = false;         // "R": drop the connection with a reset at once
};

enum class HostStep { keep, close };

// Reads what the peer sent and answers it. Returns close on end of file or error,
// and after an "R" command (the caller closes; the linger set here makes it a reset).
HostStep onHostReadable(HostConnection& conn);
// Sends what is pending (echo first, then bulk) until the socket is full.
HostStep flushHost(HostConnection& conn);
// Whether the connection has output waiting for the socket to drain.
bool hostHasOutput(const HostConnection& conn);

}  // namespace halyx::bench
