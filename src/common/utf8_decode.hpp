// A strict UTF-8 decoder step: one code point, or "not valid here".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halyx {

struct Utf8Step {
    bool valid = false;
    char32_t codePoint = 0;
    size_t length = 1;  // bytes taken when valid
};

// Decodes the code point that starts at text[pos]. Overlong forms, surrogates
// and values above U+10FFFF are not valid.
Utf8Step decodeUtf8(std::string_view text, size_t pos);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t codePoint);

// The number of code points in a text, an invalid byte counting as one.
size_t countCodePoints(std::string_view text);

}  // namespace halyx
