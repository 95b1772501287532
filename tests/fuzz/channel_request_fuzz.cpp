// The name of a channel request the gateway reads from libssh's log line (the
// name is the client's; libssh names requests it does not know only there).
//
// Input: one mode byte. Mode 0: the local and remote channel numbers as two
// little-endian 32-bit numbers, the want-reply byte, then the request name,
// cut at the first NUL (libssh hands it over as a C string); the line is made
// as libssh 0.10 makes it, both of its 1024-byte cuts included. Mode 1: the
// rest of the input is the line, cut at the first NUL. Checks:
//   - a line libssh made reads back to the name, the two channel numbers and
//     whether a reply is wanted when it fits libssh's line, and to nothing
//     when it may have been cut;
//   - any line that reads starts with the announcement, holds the name right
//     after it, followed by the last occurrence of libssh's words after the
//     name, and is shorter than libssh's limit; the line made again from what
//     was read reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "gateway/ssh/channel_request_line.hpp"

namespace {

using halyx::CapturedChannelRequest;
using halyx::fuzz::check;

constexpr char function[] = "ssh_message_handle_channel_request";
constexpr std::string_view announcement = "ssh_message_handle_channel_request: Received a ";
constexpr std::string_view nameEnd = " channel_request for channel (";

// The line as libssh 0.10's logging makes it: the message formatted into 1024
// bytes, then "<function>: <message>" into 1024 bytes again.
std::string libsshLine(const std::string& name, int local, int remote, signed char wantReply) {
    char message[1024];
    std::snprintf(message, sizeof message,
                  "Received a %s channel_request for channel (%d:%d) (want_reply=%hhd)",
                  name.c_str(), local, remote, wantReply);
    char line[1024];
    std::snprintf(line, sizeof line, "%s: %s", function, message);
    return line;
}

// The same line without libssh's cuts.
std::string wholeLine(const std::string& name, int local, int remote, signed char wantReply) {
    return std::string(announcement) + name + std::string(nameEnd) + std::to_string(local) + ":" +
           std::to_string(remote) + ") (want_reply=" + std::to_string(wantReply) + ")";
}

bool same(const CapturedChannelRequest& a, const CapturedChannelRequest& b) {
    return a.name == b.name && a.localChannel == b.localChannel &&
           a.remoteChannel == b.remoteChannel && a.wantReply == b.wantReply;
}

int32_t readInt32(const uint8_t* bytes) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    int32_t signedValue;
    std::memcpy(&signedValue, &value, sizeof value);
    return signedValue;
}

void checkMadeLine(const uint8_t* data, size_t size) {
    if (size < 9) {
        return;
    }
    int local = readInt32(data);
    int remote = readInt32(data + 4);
    auto wantReply = static_cast<signed char>(data[8]);
    std::string name(reinterpret_cast<const char*>(data + 9), size - 9);
    name.resize(std::strlen(name.c_str()));
    std::string line = libsshLine(name, local, remote, wantReply);
    std::optional<CapturedChannelRequest> read = halyx::parseChannelRequestLine(line);
    if (wholeLine(name, local, remote, wantReply).size() >= halyx::libsshLogLineLimit) {
        check(!read, "a line libssh may have cut gives nothing");
        return;
    }
    check(read.has_value(), "a line libssh made reads");
    check(same(*read, {name, local, remote, wantReply != 0}),
          "a line libssh made reads back to its name, channels and want-reply");
}

void checkAnyLine(std::string_view line) {
    std::optional<CapturedChannelRequest> read = halyx::parseChannelRequestLine(line);
    if (!read) {
        return;
    }
    check(line.size() < halyx::libsshLogLineLimit, "a line that reads is within libssh's limit");
    check(line.substr(0, announcement.size()) == announcement, "a line that reads is announced");
    std::string_view rest = line.substr(announcement.size());
    check(rest.substr(0, read->name.size()) == read->name, "the name follows the announcement");
    check(rest.rfind(nameEnd) == read->name.size(),
          "the name ends at the last occurrence of libssh's words");
    std::string again =
        wholeLine(read->name, read->localChannel, read->remoteChannel, read->wantReply ? 1 : 0);
    std::optional<CapturedChannelRequest> readAgain = halyx::parseChannelRequestLine(again);
    check(readAgain && same(*read, *readAgain), "the line made again reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        checkMadeLine(data + 1, size - 1);
    } else {
        std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
        checkAnyLine(line.substr(0, line.find('\0')));
    }
    return 0;
}
