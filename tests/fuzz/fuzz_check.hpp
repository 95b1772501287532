// The fuzz targets' invariant check: a broken invariant names itself on
// standard error and aborts, which libFuzzer reports as a crash with the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace halyx::fuzz {

inline void check(bool condition, const char* invariant) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", invariant);
        std::abort();
    }
}

// The input cut at NUL bytes: each piece one argument, field or line.
inline std::vector<std::string> splitAtNul(std::string_view input) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t nul = input.find('\0', start);
        pieces.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) {
            return pieces;
        }
        start = nul + 1;
    }
}

}  // namespace halyx::fuzz
