#include "console/console_input.hpp"

namespace halyx {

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
