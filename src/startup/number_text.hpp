// Reading option values that are numbers or switch spellings.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

// Digits of one fixed base (8, 10, ...) and nothing else: no sign, no prefix.
// The value must fit in bitSize bits.
Result<uint64_t> parseUnsignedInBase(std::string_view text, unsigned base, unsigned bitSize);

// An unsigned 64-bit number in decimal, or with a base prefix: "0x" hexadecimal,
// "0o" or a leading "0" octal, "0b" binary (prefix letters in either case).
Result<uint64_t> parseUnsignedWithPrefix(std::string_view text);

// A decimal floating-point number: optional sign, digits with an optional
// fraction, optional exponent. Infinities and NaN are not numbers here.
Result<double> parseDecimalFloat(std::string_view text);

// The spellings of a switch value: 1 0 t f T F true false TRUE FALSE True False.
Result<bool> parseSwitchText(std::string_view text);

}  // namespace halyx
