#include "telnet/data_encoder.hpp"

#include <cstdint>

#include "telnet/telnet_codes.hpp"

namespace halyx {

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

void appendPendingCR(TelnetEncoder& encoder, std::string& out, bool followedByLF) {
    if (!encoder.crPending) {
        return;
    }
    encoder.crPending = false;
    out += CR;
    if (!followedByLF) {
        out += static_cast<char>(telnet::NUL);
    }
}

}  // namespace

void encodeTelnetData(TelnetEncoder& encoder, std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size() + 2);
    for (char ch : bytes) {
        appendPendingCR(encoder, out, ch == LF);
        if (ch == CR && !encoder.binary) {
            encoder.crPending = true;
            continue;
        }
        out += ch;
        if (static_cast<uint8_t>(ch) == telnet::IAC) {
            out += ch;
        }
    }
}

void finishTelnetData(TelnetEncoder& encoder, std::string& out) {
    appendPendingCR(encoder, out, false);
}

std::string encodeTelnetRead(std::string_view bytes, bool binary) {
    TelnetEncoder encoder{binary, false};
    std::string out;
    encodeTelnetData(encoder, bytes, out);
    finishTelnetData(encoder, out);
    return out;
}

Status writeTelnetData(TelnetEncoder& encoder, std::string_view bytes, const ByteWriter& host) {
    std::string out;
    encodeTelnetData(encoder, bytes, out);
    return out.empty() ? Status{} : host(out);
}

Status finishTelnetData(TelnetEncoder& encoder, const ByteWriter& host) {
    std::string out;
    finishTelnetData(encoder, out);
    return out.empty() ? Status{} : host(out);
}

}  // namespace halyx
