#include "common/utf8_decode.hpp"

namespace halyx {

Utf8Step decodeUtf8(std::string_view text, size_t pos) {
    Utf8Step step;
    auto byteAt = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    unsigned char lead = byteAt(0);
    if (lead < 0x80) {
        step.valid = true;
        step.codePoint = lead;
        step.length = 1;
        return step;
    }
    size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return step;
    }
    if (pos + length > text.size()) {
        return step;
    }
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = byteAt(k);
        if ((next & 0xC0) != 0x80) {
            return step;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return step;
    }
    step.valid = true;
    step.codePoint = cp;
    step.length = length;
    return step;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

size_t countCodePoints(std::string_view text) {
    size_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        Utf8Step step = decodeUtf8(text, i);
        i += step.valid ? step.length : 1;
        ++count;
    }
    return count;
}

}  // namespace halyx
