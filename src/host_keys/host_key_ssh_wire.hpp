// The SSH wire encoding of key material (uint32, string, mpint) and the
// base64 text that carries it in key files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyx {

void appendSshUint32(std::string& out, uint32_t value);
void appendSshString(std::string& out, std::string_view bytes);
// A non-negative integer given as big-endian magnitude bytes: leading zero
// bytes dropped, a zero byte put in front when the top bit is set.
void appendSshMpint(std::string& out, std::string_view magnitude);

// Reads fields off the front of a buffer. After a read past the end every
// further read fails and `failed` stays set.
struct SshWireReader {
    std::string_view rest;
    bool failed = false;
};

std::optional<uint32_t> readSshUint32(SshWireReader& reader);
std::optional<std::string_view> readSshString(SshWireReader& reader);
// A non-negative mpint as its magnitude bytes without leading zeros; a
// negative one is a failure.
std::optional<std::string_view> readSshMpint(SshWireReader& reader);

std::string encodeBase64(std::string_view bytes);
// Standard base64 with padding; blanks and line ends are skipped. Empty when
// the text is not valid base64.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace halyx
