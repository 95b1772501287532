// Target texts (--telnet-host, --ssh-addr, --alt-host, a route's target) through
// splitHostPort, parseHostPort, scanPort and joinHostPort.
//
// Input: the text itself. Checks:
//   - a split gives back every byte: the text is "host:port" or "[host]:port";
//     host and port hold no bracket, the port no colon, an unbracketed host no
//     colon; and every text of those two shapes splits;
//   - splitting what joinHostPort makes of a split gives the same split;
//   - a failed split's message is "address <text>: <one of the reasons>";
//   - scanPort agrees with a plain reading of sign and digits under both
//     rules, and reads back the decimal text of what it returned;
//   - parseHostPort is the split and scanPort together, with its two errors.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/host_port.hpp"
#include "fuzz_check.hpp"

namespace {

using halyx::fuzz::check;

bool holdsAny(std::string_view text, std::string_view bytes) {
    return text.find_first_of(bytes) != std::string_view::npos;
}

// A port text read by hand: an optional sign and decimal digits, the magnitude
// at most INT_MAX; the socket rule keeps 0 to 65535.
std::optional<int> plainPort(std::string_view text, halyx::PortRule rule) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    long long magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > INT_MAX) {
            return std::nullopt;
        }
    }
    int value = static_cast<int>(negative ? -magnitude : magnitude);
    if (rule == halyx::PortRule::socketPort && (value < 0 || value > 65535)) {
        return std::nullopt;
    }
    return value;
}

void checkScanPort(std::string_view text) {
    for (halyx::PortRule rule : {halyx::PortRule::anyInt, halyx::PortRule::socketPort}) {
        std::optional<int> port = halyx::scanPort(text, rule);
        check(port == plainPort(text, rule), "scanPort reads sign and digits only");
        if (port) {
            check(halyx::scanPort(std::to_string(*port), rule) == port,
                  "scanPort reads back its own value");
        }
    }
}

// Whether the text has one of the two shapes every split must accept.
bool wellShaped(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (holdsAny(port, "[]:")) {
        return false;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return !holdsAny(host.substr(1, host.size() - 2), "[]");
    }
    return !holdsAny(host, "[]:");
}

bool knownSplitError(std::string_view text, std::string_view message) {
    std::string head = "address " + std::string(text) + ": ";
    if (!message.starts_with(head)) {
        return false;
    }
    std::string_view why = message.substr(head.size());
    return why == "missing port in address" || why == "missing ']' in address" ||
           why == "too many colons in address" || why == "unexpected '[' in address" ||
           why == "unexpected ']' in address";
}

void checkSplit(std::string_view text) {
    halyx::Result<halyx::HostPort> split = halyx::splitHostPort(text);
    if (!split) {
        check(knownSplitError(text, split.error().message), "split errors name text and reason");
        check(!wellShaped(text), "every host:port and [host]:port splits");
        return;
    }
    const std::string& host = split->host;
    const std::string& port = split->port;
    check(!holdsAny(host, "[]") && !holdsAny(port, "[]:"), "no bracket or stray colon is kept");
    bool bracketed = text == "[" + host + "]:" + port;
    check(bracketed || text == host + ":" + port, "a split keeps every byte");
    check(bracketed || !holdsAny(host, ":"), "an unbracketed host has no colon");

    halyx::Result<halyx::HostPort> again = halyx::splitHostPort(halyx::joinHostPort(host, port));
    check(again && again->host == host && again->port == port, "split(join(split)) == split");
}

void checkParse(std::string_view text) {
    halyx::Result<halyx::ParsedTarget> parsed = halyx::parseHostPort(text);
    if (halyx::isUnixSocket(text)) {
        check(parsed && parsed->host == text && parsed->port == 0, "a socket path is kept whole");
        return;
    }
    halyx::Result<halyx::HostPort> split = halyx::splitHostPort(text);
    if (!split) {
        check(!parsed &&
                  parsed.error().message == "failed to split host port: " + split.error().message,
              "a failed split is wrapped");
        return;
    }
    std::optional<int> port = halyx::scanPort(split->port, halyx::PortRule::anyInt);
    if (!port) {
        check(!parsed && parsed.error().message == "invalid port: " + split->port,
              "a bad port is named");
        return;
    }
    check(parsed && parsed->host == split->host && parsed->port == *port,
          "parse is split and scan");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkSplit(text);
    checkParse(text);
    checkScanPort(text);
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        checkScanPort(text.substr(colon + 1));
    }
    return 0;
}
