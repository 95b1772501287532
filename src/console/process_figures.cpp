#include "console/process_figures.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#if defined(HALYX_SANITIZED)
// The sanitizer runtime's count (GCC installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace halyx {

namespace {

std::string readProcSelfStatus() {
    std::string text;
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// What the allocator has handed out and not got back. Under a sanitizer its
// own allocator serves every block, and glibc's figures miss them.
uint64_t allocatedBytes() {
#if defined(HALYX_SANITIZED)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    // Small blocks in use in the arenas, plus the large blocks mapped on their own.
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace

std::optional<uint64_t> statusField(std::string_view statusText, std::string_view name) {
    size_t start = 0;
    while (start < statusText.size()) {
        size_t end = statusText.find('\n', start);
        if (end == std::string_view::npos) {
            end = statusText.size();
        }
        std::string_view line = statusText.substr(start, end - start);
        start = end + 1;
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':') {
            continue;
        }
        std::string_view value = trimBlanks(line.substr(name.size() + 1));
        uint64_t number = 0;
        auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error != std::errc() || rest == value.data()) {
            return std::nullopt;
        }
        std::string_view unit = trimBlanks(value.substr(static_cast<size_t>(rest - value.data())));
        if (unit.empty()) {
            return number;
        }
        if (unit == "kB") {
            return number * 1024;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

ProcessFigures currentProcessFigures() {
    ProcessFigures figures;
    figures.memoryInUse = allocatedBytes();
    std::string status = readProcSelfStatus();
    figures.memoryReserved = statusField(status, "VmRSS").value_or(0);
    figures.threads = statusField(status, "Threads").value_or(0);
    return figures;
}

}  // namespace halyx
