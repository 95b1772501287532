// Texts made of CR LF lines, as the console prints them.
#pragma once

#include <string>
#include <vector>

namespace halyx::test {

// Each line followed by CR LF.
inline std::string joinCrLfLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\r\n";
    }
    return out;
}

// The lines before each CR LF; what follows the last CR LF is left out.
inline std::vector<std::string> splitCrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

}  // namespace halyx::test
