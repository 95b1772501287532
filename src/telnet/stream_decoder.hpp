// The decoder of a TELNET host's stream for the rest of a session, after the
// negotiation window: data bytes go on, commands and subnegotiations are
// consumed and reported.
//
// The decoder keeps its state across reads, so a command or a subnegotiation
// cut by the end of a read is joined with its rest. IAC IAC is one data byte
// 255 (also inside a subnegotiation's parameters). While the host does not
// send BINARY, CR NUL is the NVT form of a bare CR and yields CR alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/byte_writer.hpp"

namespace halyx {

// One command read from the host.
struct TelnetCommand {
    // WILL, WONT, DO, DONT, SB, or a command without an option byte (NOP, GA,
    // BRK, ...; also any other byte that followed an IAC).
    uint8_t command = 0;
    // The option of WILL, WONT, DO, DONT and SB; 0 for the others.
    uint8_t option = 0;
    // SB only: the bytes between the option and IAC SE, an IAC IAC as one 255,
    // at most maxSubnegotiationSize of them.
    std::string_view parameters;
};

using TelnetCommandHandler = std::function<void(const TelnetCommand&)>;

// The most parameter bytes of one subnegotiation that are kept; the rest are
// read and dropped, so a host that never sends IAC SE costs no memory.
inline constexpr size_t maxSubnegotiationSize = 4096;

struct TelnetDecoder {
    enum class Phase : uint8_t {
        data,          // ordinary bytes
        afterCR,       // a CR was the last data byte
        afterIAC,      // an IAC, the command byte comes next
        optionByte,    // WILL, WONT, DO or DONT read, the option byte comes next
        sbOption,      // IAC SB read, the option byte comes next
        sbParameters,  // inside a subnegotiation
        sbAfterIAC,    // an IAC inside a subnegotiation
    };
    Phase phase = Phase::data;
    uint8_t command = 0;  // the option command being read
    uint8_t option = 0;   // the subnegotiation's option
    // The host sends BINARY: CR NUL is two data bytes. Whoever answers the
    // host's commands keeps this in step; it takes effect with the next byte.
    bool binary = false;
    std::string parameters;  // of the subnegotiation being read
};

// Decodes one read of the host. Data bytes are written to data, in runs, and
// always before a command that follows them is reported to onCommand; the
// handler may change decoder.binary. Failures of data are not reported here.
void decodeTelnet(TelnetDecoder& decoder, std::string_view chunk, const ByteWriter& data,
                  const TelnetCommandHandler& onCommand);

}  // namespace halyx
