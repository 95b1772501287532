// Small text formatting helpers shared by every subsystem.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace halyx {

// printf-style formatting into a std::string.
std::string strFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for the arguments of a printf-style function of one's own.
std::string vstrFormat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A text in double quotes with backslash escapes, the way a quoting %q verb
// writes it: \" \\ \a \b \f \n \r \t \v, other control bytes and bytes that are
// not valid UTF-8 as \xHH, non-printable code points as \uHHHH; printable text,
// UTF-8 included, unchanged.
std::string quoteText(std::string_view text);

// The compact duration form: rounded to whole seconds (half away from zero),
// written as hours, minutes and seconds with leading zero units left out:
// 1h2m3s, 5m0s, 45s, 0s.
std::string formatCompactDuration(std::chrono::nanoseconds duration);

// A byte count as "%d B", or with two decimals in KiB, MiB or GiB; each bound
// belongs to the larger unit.
std::string formatBytes(uint64_t bytes);

// Text that came from a client or host, made safe for the operator's terminal:
// control bytes (below 0x20, 0x7F, C1 controls) and bytes that are not valid
// UTF-8 become \xHH; printable text, UTF-8 included, is unchanged.
std::string escapeForConsole(std::string_view text);

// The text with A to Z made a to z; every other byte unchanged.
std::string lowerAscii(std::string_view text);

}  // namespace halyx
