#include "startup/number_text.hpp"

#include <array>
#include <charconv>
#include <string>

namespace halyx {

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

bool isDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

Error invalidNumber() {
    return makeError("not a valid number");
}
Error outOfRange() {
    return makeError("value out of range");
}

}  // namespace

Result<uint64_t> parseUnsignedInBase(std::string_view text, unsigned base, unsigned bitSize) {
    if (text.empty()) {
        return invalidNumber();
    }
    const uint64_t limit = bitSize >= 64 ? UINT64_MAX : (uint64_t{1} << bitSize) - 1;
    uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        int digit = digitValue(c);
        if (digit >= static_cast<int>(base)) {
            return invalidNumber();
        }
        if (overflow) {
            continue;  // keep checking the syntax, which decides the message
        }
        uint64_t d = static_cast<uint64_t>(digit);
        if (value > (limit - d) / base) {
            overflow = true;
            continue;
        }
        value = value * base + d;
    }
    if (overflow) {
        return outOfRange();
    }
    return value;
}

Result<uint64_t> parseUnsignedWithPrefix(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0') {
        switch (text[1]) {
            case 'x':
            case 'X':
                return parseUnsignedInBase(text.substr(2), 16, 64);
            case 'o':
            case 'O':
                return parseUnsignedInBase(text.substr(2), 8, 64);
            case 'b':
            case 'B':
                return parseUnsignedInBase(text.substr(2), 2, 64);
            default:
                return parseUnsignedInBase(text.substr(1), 8, 64);
        }
    }
    return parseUnsignedInBase(text, 10, 64);
}

Result<double> parseDecimalFloat(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    // Check the shape first: from_chars alone would also take "inf" and "nan".
    size_t exponentAt = rest.find_first_of("eE");
    std::string_view mantissa = rest.substr(0, exponentAt);
    size_t point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    bool mantissaOk = (whole.empty() || isDigits(whole)) &&
                      (fraction.empty() || isDigits(fraction)) &&
                      !(whole.empty() && fraction.empty());
    bool exponentOk = true;
    if (exponentAt != std::string_view::npos) {
        std::string_view exponent = rest.substr(exponentAt + 1);
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            exponent.remove_prefix(1);
        }
        exponentOk = isDigits(exponent);
    }
    if (!mantissaOk || !exponentOk) {
        return invalidNumber();
    }
    double value = 0;
    auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        return outOfRange();
    }
    if (ec != std::errc() || end != rest.data() + rest.size()) {
        return invalidNumber();
    }
    return negative ? -value : value;
}

Result<bool> parseSwitchText(std::string_view text) {
    static constexpr std::array<std::string_view, 6> onSpellings = {"1",    "t",    "T",
                                                                    "true", "TRUE", "True"};
    static constexpr std::array<std::string_view, 6> offSpellings = {"0",     "f",     "F",
                                                                     "false", "FALSE", "False"};
    for (std::string_view on : onSpellings) {
        if (text == on) {
            return true;
        }
    }
    for (std::string_view off : offSpellings) {
        if (text == off) {
            return false;
        }
    }
    return makeError("expected true or false");
}

}  // namespace halyx
