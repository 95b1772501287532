// What the gateway itself makes of the values an SSH client sends. libssh
// decodes the packets (user name, pty-req, window-change, env, exec,
// subsystem, key blobs and their fingerprints); the gateway then takes the
// terminal type into its TTYPE answer, the window size into its NAWS report,
// and the user name into a per-user file name, log lines, quoted texts and the
// console's connection list. This target runs those steps on any values.
//
// Input: one flag byte (bit 0 a UTF-8 console, bit 1 --debug-telnet), the
// window width and height as two little-endian 32-bit numbers, then the user
// name and the terminal type, cut at the first NUL (libssh hands both over as
// C strings). Checks:
//   - the NAWS report decodes as one subnegotiation holding the two sizes as
//     the gateway sends them (0 and anything above 65535 become 1);
//   - the TTYPE answer decodes as "IS" and the terminal type (a type too long
//     for one subnegotiation keeps its first bytes), or WONT for none, and its
//     trace line names the type;
//   - quoteText's text reads back to the user name, and it and
//     escapeForConsole's text hold no control byte and only valid UTF-8;
//     a name with neither control bytes nor invalid UTF-8 is shown unchanged;
//   - a per-user file name stays in the working directory;
//   - the connection list's lines all have the same width, its shortened
//     name is at most "..." and 18 bytes before escaping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_format.hpp"
#include "common/utf8_decode.hpp"
#include "console/connection_report.hpp"
#include "fuzz_check.hpp"
#include "gateway/session/session_texts.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "telnet/negotiation.hpp"
#include "telnet/stream_decoder.hpp"
#include "telnet/telnet_codes.hpp"
#include "telnet/telnet_writer.hpp"

namespace {

using halyx::Status;
using halyx::fuzz::check;

struct Decoded {
    std::string data;
    std::vector<halyx::TelnetCommand> commands;
    std::vector<std::string> parameters;  // each command's, kept
};

Decoded decode(std::string_view stream) {
    Decoded out;
    halyx::TelnetDecoder decoder;
    halyx::ByteWriter data = [&out](std::string_view bytes) -> Status {
        out.data.append(bytes);
        return {};
    };
    halyx::TelnetCommandHandler onCommand = [&out](const halyx::TelnetCommand& command) {
        out.commands.push_back(command);
        out.parameters.emplace_back(command.parameters);
    };
    halyx::decodeTelnet(decoder, stream, data, onCommand);
    return out;
}

uint32_t readWord(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint16_t sentSize(uint32_t size) {
    return size == 0 || size > 65535 ? 1 : static_cast<uint16_t>(size);
}

void checkNaws(uint32_t width, uint32_t height) {
    std::string report = halyx::nawsReport(width, height);
    check(report.size() >= 9 && report.size() <= 13, "a NAWS report is 9 to 13 bytes");
    Decoded decoded = decode(report);
    check(decoded.data.empty() && decoded.commands.size() == 1, "a NAWS report is one command");
    check(decoded.commands[0].command == halyx::telnet::SB &&
              decoded.commands[0].option == halyx::telnet::optNAWS,
          "a NAWS report is SB NAWS");
    uint16_t w = sentSize(width), h = sentSize(height);
    std::string want{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF),
                     static_cast<char>(h >> 8), static_cast<char>(h & 0xFF)};
    check(decoded.parameters[0] == want, "the NAWS report holds the sizes");
}

void checkTerminalType(std::string_view termType, std::string_view userName, bool debug) {
    std::vector<std::string> host, user, log;
    auto recorder = [](std::vector<std::string>& writes) {
        return [&writes](std::string_view bytes) -> Status {
            writes.emplace_back(bytes);
            return {};
        };
    };
    halyx::NegotiationIO io{recorder(host), recorder(user), recorder(log)};
    halyx::sendTerminalType(io, termType, userName);
    check(host.size() == 1 && log.size() == 1 && user.size() == (debug ? 1u : 0u),
          "one answer, one trace line, shown with --debug-telnet");
    Decoded decoded = decode(host[0]);
    check(decoded.data.empty() && decoded.commands.size() == 1, "the answer is one command");
    const halyx::TelnetCommand& answer = decoded.commands[0];
    check(answer.option == halyx::telnet::optTerminalType, "the answer is about TTYPE");
    if (termType.empty()) {
        check(answer.command == halyx::telnet::WONT, "no type is WONT TTYPE");
        return;
    }
    check(answer.command == halyx::telnet::SB, "a type is a subnegotiation");
    std::string want = std::string(1, static_cast<char>(halyx::telnet::ttypeIS));
    want.append(termType.substr(0, halyx::maxSubnegotiationSize - 1));
    check(decoded.parameters[0] == want, "the subnegotiation is IS and the type");
    std::string trace = "[SENT SB " + halyx::optName(halyx::telnet::optTerminalType) + " IS " +
                        std::string(termType) + " IAC SE]\r\n";
    if (debug) {
        trace = std::string(userName) + " " + trace;
        check(user[0] == trace, "the user sees the trace line");
    }
    check(log[0] == trace, "the log gets the trace line");
}

// Whether the text is valid UTF-8 without a control character (below 0x20,
// 0x7F, the C1 controls).
bool safeForConsole(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        halyx::Utf8Step step = halyx::decodeUtf8(text, i);
        if (!step.valid) {
            return false;
        }
        char32_t cp = step.codePoint;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            return false;
        }
        i += step.length;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads a quoted text back: the escapes quoteText writes and literal UTF-8.
bool unquote(std::string_view quoted, std::string& out) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return false;
    }
    std::string_view body = quoted.substr(1, quoted.size() - 2);
    for (size_t i = 0; i < body.size();) {
        char c = body[i];
        if (c == '"') {
            return false;  // an unescaped quote inside
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= body.size()) {
            return false;
        }
        char kind = body[i + 1];
        i += 2;
        std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
        size_t at = simple.find(kind);
        if (at != std::string_view::npos && at % 2 == 0) {
            out += simple[at + 1];
            continue;
        }
        size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (digits == 0 || i + digits > body.size()) {
            return false;
        }
        uint32_t value = 0;
        for (size_t k = 0; k < digits; ++k) {
            int v = hexValue(body[i + k]);
            if (v < 0) {
                return false;
            }
            value = value * 16 + static_cast<uint32_t>(v);
        }
        i += digits;
        if (kind == 'x') {
            out += static_cast<char>(value);
        } else {
            halyx::appendUtf8(out, static_cast<char32_t>(value));
        }
    }
    return true;
}

bool hasControlOrInvalid(std::string_view text) {
    return !safeForConsole(text);
}

void checkUserNameTexts(std::string_view userName) {
    std::string escaped = halyx::escapeForConsole(userName);
    check(safeForConsole(escaped), "an escaped name is safe for the console");
    check(escaped.size() <= 4 * userName.size(), "escaping at most quadruples");
    if (!hasControlOrInvalid(userName)) {
        check(escaped == userName, "a printable name is shown unchanged");
    }

    std::string quoted = halyx::quoteText(userName);
    check(safeForConsole(quoted), "a quoted name is safe for the console");
    std::string back;
    check(unquote(quoted, back) && back == userName, "a quoted name reads back");

    for (std::string_view base : {halyx::blockFile, halyx::denyFile, halyx::issueFile}) {
        std::optional<std::string> name = halyx::perUserFileName(base, userName);
        bool separator = userName.find_first_of("/\\") != std::string_view::npos;
        check(name.has_value() == (!separator && userName.find("..") == std::string_view::npos),
              "only a name without separators or .. has its own file");
        if (name) {
            check(name->find_first_of("/\\") == std::string::npos && *name != "." &&
                      *name != ".." && name->ends_with(".txt"),
                  "the per-user file is a plain name in the working directory");
        }
    }
}

void checkConnectionList(std::string_view userName) {
    bool shortened = false;
    std::string listed = halyx::listedUserName(userName, true, shortened);
    check(shortened == (userName.size() > halyx::longestListedUserName),
          "only long names are shortened");
    check(safeForConsole(listed), "a listed name is safe for the console");
    if (shortened) {
        check(listed.starts_with("...") && listed.size() <= 3 + 4 * 18,
              "a shortened name is ... and its tail");
    }
    halyx::ConnectionListEntry entry;
    entry.ID = "f00f00";
    entry.userName = std::string(userName);
    entry.hostName = "192.0.2.1:50000";
    entry.targetHost = "127.0.0.1";
    entry.targetPort = 6180;
    halyx::ConnectionListEntry other = entry;
    other.ID = "0ff0ff";
    other.userName = "fuzz";
    for (bool truncate : {true, false}) {
        std::string text = halyx::connectionListText({entry, other}, truncate, "stamp");
        // Every table line ("+" or "|" after a CR, up to CR LF) has the same width.
        size_t width = 0;
        size_t lines = 0;
        size_t at = 0;
        for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
            std::string_view line(text.data() + at, end - at);
            if (!line.starts_with("\r+") && !line.starts_with("\r|")) {
                continue;
            }
            size_t length = halyx::countCodePoints(line);
            check(lines == 0 || length == width, "every table line has the same width");
            width = length;
            ++lines;
        }
        check(lines == 6, "a list of two has six table lines");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    halyx::setLogDestination(halyx::LogDestination{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) {
        return 0;
    }
    halyx::haveUTF8console = (data[0] & 1) != 0;
    const bool debug = (data[0] & 2) != 0;
    halyx::settings.debugNegotiation = debug;
    checkNaws(readWord(data + 1), readWord(data + 5));

    std::string_view rest(reinterpret_cast<const char*>(data + 9), size - 9);
    size_t nul = rest.find('\0');
    std::string_view userName = rest.substr(0, nul);
    std::string_view termType =
        nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    termType = termType.substr(0, termType.find('\0'));

    checkTerminalType(termType, userName, debug);
    checkUserNameTexts(userName);
    checkConnectionList(userName);
    return 0;
}
