// Writers of what the gateway sends as a TELNET client: a command, the
// window-size report, and the trace line of a negotiation step.
//
// Each logs its own failure and returns normally; no caller learns of a failed
// write and none of them retries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_writer.hpp"

namespace halyx {

// IAC, cmd and the bytes of opts in a single write. No byte of opts is doubled:
// callers pass option codes only (or nothing, for AYT, BRK, IP and NOP).
void sendIAC(const ByteWriter& w, uint8_t cmd, std::string_view opts = {});

// The window-size subnegotiation IAC SB NAWS w1 w0 h1 h0 IAC SE. A size of 0 or
// above 65535 becomes 1; a parameter byte of 255 is doubled.
std::string nawsReport(uint32_t width, uint32_t height);

// Sends nawsReport(width, height) to the host in a single write; sessionId
// names the session in the failure message.
void sendNaws(const ByteWriter& w, std::string_view sessionId, uint32_t width, uint32_t height);

// A negotiation trace line and CR LF to the session log, and with
// --debug-telnet (where the text begins with the user name and a blank) also
// to the SSH user.
void writeNegotiation(const ByteWriter& userWriter, const ByteWriter& logWriter,
                      std::string_view line, std::string_view username);

// The warning every writer here logs for a failed write: the warning prefix,
// what failed, ": " and the error's message.
void logWriteFailure(std::string_view what, const Error& error);

}  // namespace halyx
