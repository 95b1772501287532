// The option negotiation at the start of a session, as a state machine over
// the chunks the host sends.
//
// The driver (the session) dials the host, reads it in chunks of at most
// negotiationReadSize bytes until negotiationWindow has passed since the dial
// or a read fails, and hands each chunk, exactly as read, to
// handleNegotiationChunk with one NegotiationState for the whole negotiation.
// The driver also adds the bytes it read to trafficInTotal. Chunk boundaries
// matter: a command cut by the end of a chunk is traced as incomplete and is
// not joined with the next chunk.
//
// Ordinary bytes go to the user and to the session log, each byte as a write
// of its own. The host's requests are answered on the user's behalf: BINARY,
// ECHO, SUPPRESS GO AHEAD, TERMINAL TYPE and NAWS are accepted, everything
// else is refused, and the terminal-type request is answered with the SSH
// client's terminal type. Every step leaves a trace line (writeNegotiation).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "common/byte_writer.hpp"

namespace halyx {

// How long the gateway answers the host's requests, counted from the dial.
inline constexpr std::chrono::nanoseconds negotiationWindow{333333333};
// The most bytes one read of the host may take during negotiation.
inline constexpr size_t negotiationReadSize = 512;

// What has been agreed for one option code.
struct telnetState {
    bool weWill = false;    // the gateway has agreed to perform the option (sent WILL)
    bool theyWill = false;  // the host has been asked to perform the option (sent DO)
    // A refusal has been sent for the option: DONT for the host's WILL, WONT
    // for its DO. After the window a refusal is sent once per direction.
    bool refusedTheirs = false;
    bool refusedOurs = false;
};

// Lives for the session (with a raw host it is no longer consulted after the
// window). An entry appears the first time a complete command naming its code
// arrives.
struct NegotiationState {
    std::map<uint8_t, telnetState> options;
    // The window has seen a complete option command (IAC WILL, WONT, DO or
    // DONT and its option) or a complete subnegotiation.
    bool spokeTelnet = false;
};

// Where the negotiation writes: answers to the host, ordinary bytes and (with
// --debug-telnet) trace lines to the SSH user, ordinary bytes and trace lines
// to the session log.
struct NegotiationIO {
    ByteWriter host;
    ByteWriter user;
    ByteWriter log;
};

// Handles one chunk read from the host. termType is the SSH client's terminal
// type (empty when it sent none), userName the SSH user name for trace lines;
// nawsActive is set when the host asks for window-size reports (DO NAWS).
void handleNegotiationChunk(NegotiationState& state, std::string_view chunk,
                            const NegotiationIO& io, std::string_view termType,
                            std::string_view userName, bool& nawsActive);

// The answers both the window and the later negotiation send, each followed by
// its trace line.

// The rules an option command is answered by: the window's (the default), or
// those of the rest of the session, with loop prevention (see
// telnet/late_negotiation.hpp).
struct OptionAnswerRules {
    bool afterWindow = false;
    // After the window: the window size reported after WILL NAWS (none while
    // either is 0), and the session's ID for a failed report's message.
    uint32_t windowWidth = 0;
    uint32_t windowHeight = 0;
    std::string_view sessionId{};
};

// Answers IAC cmd opt, cmd one of WILL, WONT, DO and DONT, and updates the
// option's telnetState (and nawsActive for NAWS).
void answerOptionCommand(telnetState& option, uint8_t cmd, uint8_t opt, const NegotiationIO& io,
                         std::string_view userName, bool& nawsActive,
                         const OptionAnswerRules& rules);

// IAC cmd opt to the host, and "[SENT <cmd> <opt>]".
void sendOptionAnswer(const NegotiationIO& io, uint8_t cmd, uint8_t opt, std::string_view userName);

// The answer to a terminal-type SEND: IAC SB TERMINAL TYPE IS <termType> IAC SE
// (a 255 in the name doubled), or WONT TERMINAL TYPE when the SSH client sent
// no terminal type.
void sendTerminalType(const NegotiationIO& io, std::string_view termType,
                      std::string_view userName);

}  // namespace halyx
