#include "common/text_format.hpp"

#include <cstdarg>
#include <cstdio>

#include "common/utf8_decode.hpp"

namespace halyx {

std::string vstrFormat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int needed = vsnprintf(small, sizeof small, format, args);
    std::string out;
    if (needed < 0) {
        va_end(copy);
        return out;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        out.assign(small, static_cast<size_t>(needed));
    } else {
        out.resize(static_cast<size_t>(needed));
        vsnprintf(out.data(), out.size() + 1, format, copy);
    }
    va_end(copy);
    return out;
}

std::string strFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vstrFormat(format, args);
    va_end(args);
    return out;
}

namespace {

void appendHexByte(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

bool isPrintableCodePoint(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) {
        return false;
    }
    if (cp >= 0x80 && cp < 0xA0) {
        return false;
    }
    // Line and paragraph separators, byte order mark and non-characters.
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
        return false;
    }
    return true;
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        Utf8Step step = decodeUtf8(text, i);
        if (!step.valid) {
            appendHexByte(out, static_cast<unsigned char>(text[i]));
            i += 1;
            continue;
        }
        char32_t cp = step.codePoint;
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (cp < 0x80 && !isPrintableCodePoint(cp)) {
                    appendHexByte(out, static_cast<unsigned char>(cp));
                } else if (!isPrintableCodePoint(cp)) {
                    out += cp > 0xFFFF ? strFormat("\\U%08x", static_cast<unsigned>(cp))
                                       : strFormat("\\u%04x", static_cast<unsigned>(cp));
                } else {
                    out.append(text.substr(i, step.length));
                }
        }
        i += step.length;
    }
    out += '"';
    return out;
}

std::string formatCompactDuration(std::chrono::nanoseconds duration) {
    using std::chrono::nanoseconds;
    int64_t ns = duration.count();
    bool negative = ns < 0;
    // Round to whole seconds, half away from zero, on the magnitude.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    uint64_t seconds = magnitude / 1000000000ULL;
    if (magnitude % 1000000000ULL >= 500000000ULL) {
        seconds += 1;
    }
    if (seconds == 0) {
        return "0s";
    }
    uint64_t hours = seconds / 3600;
    uint64_t minutes = (seconds / 60) % 60;
    uint64_t secs = seconds % 60;
    std::string out = negative ? "-" : "";
    if (hours > 0) {
        out += strFormat("%lluh%llum%llus", static_cast<unsigned long long>(hours),
                         static_cast<unsigned long long>(minutes),
                         static_cast<unsigned long long>(secs));
    } else if (minutes > 0) {
        out += strFormat("%llum%llus", static_cast<unsigned long long>(minutes),
                         static_cast<unsigned long long>(secs));
    } else {
        out += strFormat("%llus", static_cast<unsigned long long>(secs));
    }
    return out;
}

std::string formatBytes(uint64_t bytes) {
    constexpr uint64_t kib = 1024;
    constexpr uint64_t mib = kib * 1024;
    constexpr uint64_t gib = mib * 1024;
    double value = static_cast<double>(bytes);
    if (bytes >= gib) {
        return strFormat("%.2f GiB", value / static_cast<double>(gib));
    }
    if (bytes >= mib) {
        return strFormat("%.2f MiB", value / static_cast<double>(mib));
    }
    if (bytes >= kib) {
        return strFormat("%.2f KiB", value / static_cast<double>(kib));
    }
    return strFormat("%llu B", static_cast<unsigned long long>(bytes));
}

std::string escapeForConsole(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        Utf8Step step = decodeUtf8(text, i);
        if (!step.valid) {
            appendHexByte(out, static_cast<unsigned char>(text[i]));
            i += 1;
            continue;
        }
        char32_t cp = step.codePoint;
        bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
        if (control) {
            if (cp < 0x80) {
                appendHexByte(out, static_cast<unsigned char>(cp));
            } else {
                for (size_t k = 0; k < step.length; ++k) {
                    appendHexByte(out, static_cast<unsigned char>(text[i + k]));
                }
            }
        } else {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

std::string lowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

}  // namespace halyx
