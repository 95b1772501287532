// TELNET byte values, the names used in negotiation trace lines, and the set
// of options the gateway accepts on the user's behalf.
#pragma once

#include <cstdint>
#include <string>

namespace halyx {

namespace telnet {

// Commands.
inline constexpr uint8_t IAC = 255;   // starts every command
inline constexpr uint8_t DONT = 254;  // negotiation answer
inline constexpr uint8_t DO = 253;    // negotiation answer, received request
inline constexpr uint8_t WONT = 252;  // negotiation answer
inline constexpr uint8_t WILL = 251;  // negotiation answer, received offer
inline constexpr uint8_t SB = 250;    // starts a subnegotiation
inline constexpr uint8_t GA = 249;    // go ahead
inline constexpr uint8_t AYT = 246;   // are you there
inline constexpr uint8_t IP = 244;    // interrupt process
inline constexpr uint8_t BRK = 243;   // break
inline constexpr uint8_t NOP = 241;   // no operation
inline constexpr uint8_t SE = 240;    // ends a subnegotiation

inline constexpr uint8_t CR = '\r';  // a bare CR is followed by NUL

// Options.
inline constexpr uint8_t optBinary = 0;
inline constexpr uint8_t optEcho = 1;
inline constexpr uint8_t optSuppressGoAhead = 3;
inline constexpr uint8_t optTerminalType = 24;
inline constexpr uint8_t optNAWS = 31;  // negotiate about window size

// TERMINAL TYPE subcommands.
inline constexpr uint8_t ttypeIS = 0;
inline constexpr uint8_t ttypeSEND = 1;

// Bytes the escape menu deals in.
inline constexpr uint8_t NUL = 0x00;
inline constexpr uint8_t escapeKey = 0x1D;  // Control-]

}  // namespace telnet

// "WILL", "WONT", "DO", "DONT", or "CMD_<decimal>" for every other byte.
std::string cmdName(uint8_t b);

// The option's name from the fixed table, or "OPT_<decimal>" for a code not in it.
std::string optName(uint8_t b);

// BINARY, ECHO, SUPPRESS GO AHEAD, TERMINAL TYPE and NAWS; every other code is refused.
bool isAcceptedOption(uint8_t option);

// WILL, WONT, DO or DONT: a command followed by an option byte.
bool isOptionCommand(uint8_t cmd);

// A command that stands alone after IAC, with no option byte: SE, NOP, DM, BRK,
// IP, AO, AYT, EC, EL and GA.
bool isTwoByteCommand(uint8_t cmd);

}  // namespace halyx
