// The host's commands after the negotiation window, with a TELNET host: the
// same answers as in the window, from the same table of telnetState, but with
// loop prevention (RFC 1143), since a host may now be answering our answers:
//
//   - an accepted option already in force is not acknowledged again (as in
//     the window), and a WONT or DONT of an option not in force gets nothing;
//   - a refusal (DONT for WILL, WONT for DO) is sent once per option and
//     direction, counting the window's refusals;
//   - DO NAWS is answered only while nawsActive is unset, and the answer is
//     followed by a report of the current window size; DONT NAWS while it is
//     set clears it and is answered with WONT NAWS;
//   - a terminal-type SEND is answered as in the window.
//
// Every command received and every answer leaves the window's trace lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "telnet/negotiation.hpp"
#include "telnet/stream_decoder.hpp"

namespace halyx {

// What the answers need of the session besides the writers.
struct LateNegotiationContext {
    const NegotiationIO& io;
    std::string_view termType;
    std::string_view userName;
    bool& nawsActive;
    // The window size the SSH client reported last (0 when it reported none);
    // the report after WILL NAWS is sent only when both are non-zero.
    uint32_t windowWidth = 0;
    uint32_t windowHeight = 0;
    std::string_view sessionId;  // names the session in a failed report's message
};

// Answers one command the decoder reported.
void answerLateCommand(NegotiationState& state, const TelnetCommand& command,
                       const LateNegotiationContext& context);

// BINARY as agreed now: the host sends it (we sent DO) and we send it (we sent WILL).
bool hostSendsBinary(const NegotiationState& state);
bool weSendBinary(const NegotiationState& state);

}  // namespace halyx
