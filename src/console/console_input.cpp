#include "console/console_input.hpp"

namespace halyx {

namespace {

bool isFieldSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> splitConsoleFields(std::string_view line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isFieldSpace(line[at])) {
            ++at;
        }
        size_t start = at;
        while (at < line.size() && !isFieldSpace(line[at])) {
            ++at;
        }
        if (at > start) {
            fields.emplace_back(line.substr(start, at - start));
        }
    }
    return fields;
}

std::vector<std::string> ConsoleLineBuffer::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    size_t lineFeed;
    while ((lineFeed = bytes.find('\n')) != std::string_view::npos) {
        pending_.append(bytes.substr(0, lineFeed));
        lines.push_back(std::move(pending_));
        pending_.clear();
        bytes.remove_prefix(lineFeed + 1);
    }
    pending_.append(bytes);
    return lines;
}

}  // namespace halyx
