// The encoder of the user's bytes for a TELNET host: a data byte 255 goes as
// IAC IAC, and while BINARY is not agreed in the user's direction a CR that is
// not followed by LF goes as CR NUL, as TELNET clients send it.
//
// The bytes of one read of the user's channel may come in several pieces; a
// CR at the end of a piece waits for the next piece of the same read, and the
// end of the read (finishTelnetData) sends a CR still waiting as CR NUL.
#pragma once

#include <string>
#include <string_view>

#include "common/byte_writer.hpp"

namespace halyx {

struct TelnetEncoder {
    // BINARY is agreed in the user's direction (the gateway sent WILL BINARY):
    // CR goes as it is.
    bool binary = false;
    // The last byte encoded was a CR whose form the next byte decides.
    bool crPending = false;
};

// Appends the encoded form of bytes to out.
void encodeTelnetData(TelnetEncoder& encoder, std::string_view bytes, std::string& out);

// The end of a read: appends a CR still waiting, as CR NUL.
void finishTelnetData(TelnetEncoder& encoder, std::string& out);

// The whole of one read, encoded.
std::string encodeTelnetRead(std::string_view bytes, bool binary);

// Encodes bytes and hands whatever is ready to host in one write; nothing is
// written when everything waits (a lone CR). Returns the write's status.
Status writeTelnetData(TelnetEncoder& encoder, std::string_view bytes, const ByteWriter& host);

// Writes a CR still waiting, as CR NUL; does nothing when none waits.
Status finishTelnetData(TelnetEncoder& encoder, const ByteWriter& host);

}  // namespace halyx
