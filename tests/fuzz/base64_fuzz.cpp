// The base64 decoder and encoder of the host-key files.
//
// Input: the text to decode; its bytes also serve as binary data to encode.
// Checks:
//   - the decoder agrees with a plain reading of the format: blanks and line
//     ends dropped, whole groups of four, at most two "=" and only at the end;
//   - what it decodes, encoded again, is the text without its blanks (when
//     the last digit's unused bits are zero) and decodes to the same bytes;
//   - any bytes encode to 4 digits per 3 bytes (the last group padded) and
//     decode back, also with blanks and line ends put between the digits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "host_keys/host_key_ssh_wire.hpp"

namespace {

using halyx::fuzz::check;

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string withoutBlanks(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!isBlank(c)) {
            out += c;
        }
    }
    return out;
}

// The plain reading: strip, check the shape, then take 6 bits a digit.
std::optional<std::string> plainDecode(std::string_view text) {
    std::string digits = withoutBlanks(text);
    if (digits.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    while (padding < digits.size() && digits[digits.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > 2) {
        return std::nullopt;
    }
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < digits.size() - padding; ++i) {
        size_t value = alphabet.find(digits[i]);
        if (value == std::string_view::npos) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    return out;
}

// Whether the digits before the padding leave zero bits unused.
bool canonical(std::string_view digits) {
    size_t padding = digits.size() - digits.find_last_not_of('=') - 1;
    if (digits.empty() || padding == 0) {
        return true;
    }
    size_t last = alphabet.find(digits[digits.size() - padding - 1]);
    return (last & (padding == 1 ? 0x3 : 0xF)) == 0;
}

void checkEncodes(std::string_view bytes, std::string_view layout) {
    std::string encoded = halyx::encodeBase64(bytes);
    check(encoded.size() == (bytes.size() + 2) / 3 * 4, "4 digits per 3 bytes");
    check(encoded.find_first_not_of(std::string(alphabet) + "=") == std::string::npos,
          "only digits and padding");
    check(halyx::decodeBase64(encoded) == std::string(bytes), "decode(encode(x)) == x");
    // Blanks between the digits, where the layout's bytes say.
    std::string spread;
    for (size_t i = 0; i < encoded.size(); ++i) {
        uint8_t choice = layout.empty() ? 0 : static_cast<uint8_t>(layout[i % layout.size()]);
        if (choice % 5 == 1) {
            spread += "\r\n";
        } else if (choice % 5 == 2) {
            spread += " \t";
        }
        spread += encoded[i];
    }
    check(halyx::decodeBase64(spread) == std::string(bytes), "blanks between digits are skipped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> decoded = halyx::decodeBase64(text);
    check(decoded == plainDecode(text), "the decoder reads the format plainly");
    if (decoded) {
        std::string digits = withoutBlanks(text);
        std::string again = halyx::encodeBase64(*decoded);
        check(again.size() == digits.size(), "a decoded text re-encodes to its length");
        check(!canonical(digits) || again == digits, "a canonical text re-encodes to itself");
        check(halyx::decodeBase64(again) == decoded, "re-encoded text decodes the same");
    }
    checkEncodes(text, text);
    return 0;
}
