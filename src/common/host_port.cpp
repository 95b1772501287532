#include "common/host_port.hpp"

#include <charconv>
#include <climits>

namespace halyx {

namespace {

Error addressError(std::string_view address, const char* why) {
    return makeError("address " + std::string(address) + ": " + why);
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
    size_t lastColon = address.rfind(':');
    if (lastColon == std::string_view::npos) {
        return addressError(address, "missing port in address");
    }
    std::string_view host;
    size_t hostEnd = lastColon;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string_view::npos) {
            return addressError(address, "missing ']' in address");
        }
        if (close + 1 == address.size()) {
            return addressError(address, "missing port in address");
        }
        if (close + 1 != lastColon) {
            // "[host]x:port" or "[host]:port:more"
            if (address[close + 1] == ':') {
                return addressError(address, "too many colons in address");
            }
            return addressError(address, "missing port in address");
        }
        host = address.substr(1, close - 1);
        if (host.find('[') != std::string_view::npos) {
            return addressError(address, "unexpected '[' in address");
        }
        if (host.find(']') != std::string_view::npos) {
            return addressError(address, "unexpected ']' in address");
        }
    } else {
        host = address.substr(0, hostEnd);
        if (host.find(':') != std::string_view::npos) {
            return addressError(address, "too many colons in address");
        }
        if (host.find('[') != std::string_view::npos) {
            return addressError(address, "unexpected '[' in address");
        }
        if (host.find(']') != std::string_view::npos) {
            return addressError(address, "unexpected ']' in address");
        }
    }
    std::string_view port = address.substr(lastColon + 1);
    if (port.find('[') != std::string_view::npos) {
        return addressError(address, "unexpected '[' in address");
    }
    if (port.find(']') != std::string_view::npos) {
        return addressError(address, "unexpected ']' in address");
    }
    return HostPort{std::string(host), std::string(port)};
}

bool isUnixSocket(std::string_view target) {
    return !target.empty() && (target[0] == '/' || target[0] == '.' || target[0] == '\\');
}

std::optional<int> scanPort(std::string_view text, PortRule rule) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Unsigned, so that a second sign is no digit.
    unsigned long long magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        magnitude > static_cast<unsigned long long>(INT_MAX)) {
        return std::nullopt;
    }
    int value = static_cast<int>(magnitude);
    if (negative) {
        value = -value;
    }
    if (rule == PortRule::socketPort && (value < 0 || value > 65535)) {
        return std::nullopt;
    }
    return value;
}

Result<ParsedTarget> parseHostPort(std::string_view target) {
    if (isUnixSocket(target)) {
        return ParsedTarget{std::string(target), 0};
    }
    Result<HostPort> split = splitHostPort(target);
    if (!split) {
        return wrapError("failed to split host port", split.error());
    }
    std::optional<int> port = scanPort(split->port, PortRule::anyInt);
    if (!port) {
        return makeError("invalid port: " + split->port);
    }
    return ParsedTarget{split->host, *port};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]";
    } else {
        out = std::string(host);
    }
    out += ':';
    out.append(port);
    return out;
}

}  // namespace halyx
