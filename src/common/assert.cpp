#include "common/assert.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace halyx {

void assertionFailed(const char* condition, const char* rule, const char* file, int line) {
    // Straight to the descriptor: the process logger may be what failed.
    char text[1024];
    int length = std::snprintf(text, sizeof text, "%s:%d: %s (%s)\n", file, line, rule, condition);
    if (length > 0) {
        size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length)
                                                                : sizeof text - 1;
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text, size);
    }
    std::abort();
}

}  // namespace halyx
