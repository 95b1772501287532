#include "telnet/telnet_codes.hpp"

#include <array>

namespace halyx {

namespace {

struct OptionRow {
    uint8_t code;
    const char* name;
};

// Every named option code; the rest print as OPT_<decimal>.
constexpr OptionRow optionRows[] = {
    {0, "BINARY"},
    {1, "ECHO"},
    {2, "RECONNECTION"},
    {3, "SUPPRESS GO AHEAD"},
    {4, "APPROX MESSAGE SIZE NEGOTIATION"},
    {5, "STATUS"},
    {6, "TIMING MARK"},
    {7, "REMOTE CONTROL"},
    {8, "OUTPUT LINE WIDTH"},
    {9, "OUTPUT PAGE SIZE"},
    {10, "OUTPUT CARRIAGE RETURN DISPOSITION"},
    {11, "OUTPUT HORIZONTAL TAB STOPS"},
    {12, "OUTPUT HORIZONTAL TAB DISPOSITION"},
    {13, "OUTPUT FORMFEED DISPOSITION"},
    {14, "OUTPUT VERTICAL TABSTOPS"},
    {15, "OUTPUT VERTICAL TAB DISPOSITION"},
    {16, "OUTPUT LINEFEED DISPOSITION"},
    {17, "EXTENDED ASCII"},
    {18, "LOGOUT"},
    {19, "Byte Macro"},
    {20, "DATA ENTRY TERMINAL"},
    {21, "SUPDUP"},
    {22, "SUPDUP OUTPUT"},
    {23, "SEND LOCATION"},
    {24, "TERMINAL TYPE"},
    {25, "END OF RECORD"},
    {26, "TACACS USER IDENTIFICATION"},
    {27, "OUTPUT MARKING"},
    {28, "TERMINAL LOCATION NUMBER"},
    {29, "TELNET 3270 REGIME"},
    {30, "X.3 PAD"},
    {31, "NEGOTIATE ABOUT WINDOW SIZE"},
    {32, "TERMINAL SPEED"},
    {33, "REMOTE FLOW CONTROL"},
    {34, "LINE MODE"},
    {35, "X DISPLAY"},
    {36, "OLD ENVIRON"},
    {37, "AUTHENTICATION"},
    {38, "ENCRYPTION"},
    {39, "NEW ENVIRON"},
    {40, "TN3270E"},
    {41, "XAUTH"},
    {42, "CHARSET"},
    {43, "REMOTE SERIAL PORT"},
    {44, "COM PORT CONTROL"},
    {45, "SUPPRESS LOCAL ECHO"},
    {46, "START TLS"},
    {47, "KERMIT"},
    {48, "SEND-URL"},
    {49, "FORWARD_X"},
    {70, "MSSP"},
    {85, "MCCP"},
    {86, "MCCP2"},
    {87, "MCCP3"},
    {90, "MSP"},
    {91, "MXP"},
    {93, "ZMP"},
    {138, "PRAGMA LOGON"},
    {139, "SSPI LOGON"},
    {140, "PRAGMA HEARTBEAT"},
    {200, "ATCP"},
    {201, "GMCP"},
    {255, "END"},
};

constexpr std::array<const char*, 256> buildOptionNames() {
    std::array<const char*, 256> names{};
    for (const OptionRow& row : optionRows) {
        names[row.code] = row.name;
    }
    return names;
}

constexpr std::array<const char*, 256> optionNames = buildOptionNames();

}  // namespace

std::string cmdName(uint8_t b) {
    switch (b) {
        case telnet::WILL:
            return "WILL";
        case telnet::WONT:
            return "WONT";
        case telnet::DO:
            return "DO";
        case telnet::DONT:
            return "DONT";
        default:
            return "CMD_" + std::to_string(b);
    }
}

std::string optName(uint8_t b) {
    const char* name = optionNames[b];
    return name != nullptr ? std::string(name) : "OPT_" + std::to_string(b);
}

bool isAcceptedOption(uint8_t option) {
    switch (option) {
        case telnet::optBinary:
        case telnet::optEcho:
        case telnet::optSuppressGoAhead:
        case telnet::optTerminalType:
        case telnet::optNAWS:
            return true;
        default:
            return false;
    }
}

bool isOptionCommand(uint8_t cmd) {
    return cmd >= telnet::WILL && cmd <= telnet::DONT;
}

bool isTwoByteCommand(uint8_t cmd) {
    return cmd >= telnet::SE && cmd <= telnet::GA;
}

}  // namespace halyx
