#include "gateway/ssh/channel_request_line.hpp"

#include <charconv>
#include <system_error>

namespace halyx {

namespace {

constexpr std::string_view linePrefix = "ssh_message_handle_channel_request: Received a ";
constexpr std::string_view nameEnd = " channel_request for channel (";

// Reads a decimal number at the front of text and drops it from text.
bool readNumber(std::string_view& text, int& value) {
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{}) {
        return false;
    }
    text.remove_prefix(static_cast<size_t>(next - text.data()));
    return true;
}

bool readText(std::string_view& text, std::string_view expected) {
    if (text.substr(0, expected.size()) != expected) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

}  // namespace

std::optional<CapturedChannelRequest> parseChannelRequestLine(std::string_view line) {
    // A cut line may end inside the name, and a name may end in a whole
    // announcement of its own: reading one would take the client's words for
    // libssh's.
    if (line.size() >= libsshLogLineLimit || !readText(line, linePrefix)) {
        return std::nullopt;
    }
    // The name is the client's and may hold anything, the words that follow it
    // included: what follows the last occurrence is libssh's own.
    size_t end = line.rfind(nameEnd);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    CapturedChannelRequest request;
    request.name = std::string(line.substr(0, end));
    line.remove_prefix(end + nameEnd.size());
    int wantReply = 0;
    if (!readNumber(line, request.localChannel) || !readText(line, ":") ||
        !readNumber(line, request.remoteChannel) || !readText(line, ") (want_reply=") ||
        !readNumber(line, wantReply) || line != ")") {
        return std::nullopt;
    }
    request.wantReply = wantReply != 0;
    return request;
}

}  // namespace halyx
