#include "access/ip_list_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"

namespace halyx {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && isSpace(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && isSpace(line.back())) {
        line.remove_suffix(1);
    }
    return line;
}

// The file's descriptor, closed (and a failed close logged) on every path.
class ListFile {
public:
    explicit ListFile(int fd) : fd_(fd) {}
    ~ListFile() {
        if (::close(fd_) != 0) {
            logf("Error closing file: %s", errnoError(errno).message.c_str());
        }
    }
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Hands each line (without its LF, and without a CR before it) to onLine,
// which returns false to stop. A line longer than the limit is an error.
template <class OnLine>
Status forEachLine(int fd, OnLine onLine) {
    std::string pending;
    size_t lineNumber = 0;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errnoError(errno);
        }
        if (n == 0) {
            break;
        }
        std::string_view chunk(buffer, static_cast<size_t>(n));
        while (!chunk.empty()) {
            size_t lf = chunk.find('\n');
            size_t take = lf == std::string_view::npos ? chunk.size() : lf;
            if (pending.size() + take + (lf == std::string_view::npos ? 0 : 1) > ipListLineLimit) {
                return makeError(strFormat("line %zu is longer than %zu bytes", lineNumber + 1,
                                           ipListLineLimit));
            }
            pending.append(chunk.substr(0, take));
            if (lf == std::string_view::npos) {
                break;
            }
            chunk.remove_prefix(lf + 1);
            ++lineNumber;
            if (!pending.empty() && pending.back() == '\r') {
                pending.pop_back();
            }
            if (!onLine(pending, lineNumber)) {
                return {};
            }
            pending.clear();
        }
    }
    if (!pending.empty()) {
        // A last line without a line end counts.
        if (pending.back() == '\r') {
            pending.pop_back();
        }
        onLine(pending, lineNumber + 1);
    }
    return {};
}

}  // namespace

Result<std::vector<Network>> parseIPListFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errnoError("open " + path, errno);
    }
    ListFile file(fd);
    std::vector<Network> networks;
    std::optional<Error> badLine;
    Status read = forEachLine(file.fd(), [&](std::string_view line, size_t lineNumber) {
        std::string_view entry = trimmed(line);
        if (entry.empty() || entry.front() == '#') {
            return true;
        }
        std::optional<Network> network = parseNetwork(entry);
        if (!network) {
            // Built whole: a NUL byte in the line must not end the quoted text.
            badLine = makeError("BAD IP OR CIDR BLOCK \"" + std::string(entry) + "\" ON LINE " +
                                std::to_string(lineNumber) + " [" + path + "]");
            return false;
        }
        networks.push_back(*network);
        return true;
    });
    if (badLine) {
        return *badLine;
    }
    if (!read) {
        return wrapError(path, read.error());
    }
    return networks;
}

}  // namespace halyx
