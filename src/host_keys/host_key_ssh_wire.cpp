#include "host_keys/host_key_ssh_wire.hpp"

#include <array>

namespace halyx {

namespace {

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 digit, -1 for bytes that are not digits.
constexpr std::array<int8_t, 256> base64Values() {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (size_t i = 0; i < base64Alphabet.size(); ++i) {
        values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
}

bool isBase64Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::optional<std::string_view> takeBytes(SshWireReader& reader, size_t count) {
    if (reader.failed || reader.rest.size() < count) {
        reader.failed = true;
        return std::nullopt;
    }
    std::string_view bytes = reader.rest.substr(0, count);
    reader.rest.remove_prefix(count);
    return bytes;
}

}  // namespace

void appendSshUint32(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void appendSshString(std::string& out, std::string_view bytes) {
    appendSshUint32(out, static_cast<uint32_t>(bytes.size()));
    out.append(bytes);
}

void appendSshMpint(std::string& out, std::string_view magnitude) {
    while (!magnitude.empty() && magnitude.front() == '\0') {
        magnitude.remove_prefix(1);
    }
    bool topBitSet = !magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80);
    appendSshUint32(out, static_cast<uint32_t>(magnitude.size() + (topBitSet ? 1 : 0)));
    if (topBitSet) {
        out.push_back('\0');
    }
    out.append(magnitude);
}

std::optional<uint32_t> readSshUint32(SshWireReader& reader) {
    std::optional<std::string_view> bytes = takeBytes(reader, 4);
    if (!bytes) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : *bytes) {
        value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
}

std::optional<std::string_view> readSshString(SshWireReader& reader) {
    std::optional<uint32_t> length = readSshUint32(reader);
    if (!length) {
        return std::nullopt;
    }
    return takeBytes(reader, *length);
}

std::optional<std::string_view> readSshMpint(SshWireReader& reader) {
    std::optional<std::string_view> bytes = readSshString(reader);
    if (!bytes) {
        return std::nullopt;
    }
    if (!bytes->empty() && (static_cast<unsigned char>(bytes->front()) & 0x80)) {
        reader.failed = true;
        return std::nullopt;
    }
    std::string_view magnitude = *bytes;
    while (!magnitude.empty() && magnitude.front() == '\0') {
        magnitude.remove_prefix(1);
    }
    return magnitude;
}

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(base64Alphabet[(group >> 18) & 63]);
        out.push_back(base64Alphabet[(group >> 12) & 63]);
        out.push_back(base64Alphabet[(group >> 6) & 63]);
        out.push_back(base64Alphabet[group & 63]);
    }
    size_t left = bytes.size() - i;
    if (left > 0) {
        uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(base64Alphabet[(group >> 18) & 63]);
        out.push_back(base64Alphabet[(group >> 12) & 63]);
        out.push_back(left == 2 ? base64Alphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    static constexpr std::array<int8_t, 256> values = base64Values();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    int digits = 0;
    int padding = 0;
    bool ended = false;  // a group with padding closes the text
    for (char c : text) {
        if (isBase64Blank(c)) {
            continue;
        }
        if (ended) {
            return std::nullopt;
        }
        if (c == '=') {
            ++padding;
            group <<= 6;
        } else {
            int8_t value = values[static_cast<unsigned char>(c)];
            if (value < 0 || padding > 0) {
                return std::nullopt;  // not a digit, or a digit after the padding
            }
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        if (++digits == 4) {
            if (padding > 2) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(group >> 16));
            if (padding < 2) {
                out.push_back(static_cast<char>(group >> 8));
            }
            if (padding < 1) {
                out.push_back(static_cast<char>(group));
            }
            group = 0;
            digits = 0;
            ended = padding > 0;
        }
    }
    if (digits != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace halyx
