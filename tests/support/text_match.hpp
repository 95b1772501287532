// Regular-expression checks for tests, compiled in one place: <regex> is slow
// to build, so test files call these instead of including it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace halyx::test {

// The whole text matches the ECMAScript pattern; groups (when asked for) gets
// the whole match first, then each group.
bool fullMatch(const std::string& text, const std::string& pattern,
               std::vector<std::string>* groups = nullptr);

// Some part of the text matches; matchEnd (when asked for) gets the offset
// just past the first match.
bool partialMatch(const std::string& text, const std::string& pattern,
                  std::vector<std::string>* groups = nullptr, size_t* matchEnd = nullptr);

// A pattern compiled once, for checks in a loop.
class TextPattern {
public:
    explicit TextPattern(const std::string& pattern);
    ~TextPattern();
    bool full(const std::string& text, std::vector<std::string>* groups = nullptr) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// How many non-overlapping matches the text holds.
size_t countMatches(const std::string& text, const std::string& pattern);

}  // namespace halyx::test
