// TELNET byte values as the tests write them, apart from the gateway's own
// table (telnet/telnet_codes.hpp), so that a wrong value there shows.
#pragma once

#include <string>

#include "recording_writers.hpp"

namespace halyx::test::telnet_bytes {

// Commands.
inline constexpr int IAC = 0xFF, DONT = 0xFE, DO = 0xFD, WONT = 0xFC, WILL = 0xFB, SB = 0xFA,
                     NOP = 0xF1, SE = 0xF0;
// Options.
inline constexpr int BINARY = 0, ECHO = 1, SGA = 3, STATUS = 5, TTYPE = 24, NAWS = 31,
                     LINEMODE = 34;

// An option command: IAC, the command, the option.
inline std::string cmd(int command, int option) {
    return bytes({IAC, command, option});
}

}  // namespace halyx::test::telnet_bytes
