#include "telnet/telnet_writer.hpp"

#include <string>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "telnet/telnet_codes.hpp"

namespace halyx {

namespace {

constexpr uint32_t maxWindowDimension = 65535;

uint16_t clampWindowDimension(uint32_t value) {
    if (value == 0 || value > maxWindowDimension) {
        return 1;
    }
    return static_cast<uint16_t>(value);
}

void appendParameterByte(std::string& out, uint8_t b) {
    out += static_cast<char>(b);
    if (b == telnet::IAC) {
        out += static_cast<char>(b);
    }
}

void appendWord(std::string& out, uint16_t value) {
    appendParameterByte(out, static_cast<uint8_t>(value >> 8));
    appendParameterByte(out, static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

void logWriteFailure(std::string_view what, const Error& error) {
    std::string text(warnPrefix());
    text.append(what);
    text += ": ";
    text += error.message;
    logText(text);
}

void sendIAC(const ByteWriter& w, uint8_t cmd, std::string_view opts) {
    std::string command;
    command.reserve(2 + opts.size());
    command += static_cast<char>(telnet::IAC);
    command += static_cast<char>(cmd);
    command.append(opts);
    Status written = w(command);
    if (!written) {
        logWriteFailure("Error writing TELNET IAC command to writer", written.error());
    }
}

std::string nawsReport(uint32_t width, uint32_t height) {
    std::string report;
    report.reserve(13);
    report += static_cast<char>(telnet::IAC);
    report += static_cast<char>(telnet::SB);
    report += static_cast<char>(telnet::optNAWS);
    appendWord(report, clampWindowDimension(width));
    appendWord(report, clampWindowDimension(height));
    report += static_cast<char>(telnet::IAC);
    report += static_cast<char>(telnet::SE);
    return report;
}

void sendNaws(const ByteWriter& w, std::string_view sessionId, uint32_t width, uint32_t height) {
    Status written = w(nawsReport(width, height));
    if (!written) {
        std::string what = "Error sending NAWS to TELNET target for ";
        what.append(sessionId);
        logWriteFailure(what, written.error());
    }
}

void writeNegotiation(const ByteWriter& userWriter, const ByteWriter& logWriter,
                      std::string_view line, std::string_view username) {
    std::string text;
    if (settings.debugNegotiation) {
        text.append(username);
        text += ' ';
    }
    text.append(line);
    text += "\r\n";

    Status logged = logWriter(text);
    if (!logged) {
        logWriteFailure("Error writing TELNET negotiation message to log", logged.error());
    }
    if (!settings.debugNegotiation) {
        return;
    }
    Status shown = userWriter(text);
    if (!shown) {
        logWriteFailure("Error writing TELNET negotiation message to channel", shown.error());
    }
}

}  // namespace halyx
