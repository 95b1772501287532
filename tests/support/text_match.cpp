#include "support/text_match.hpp"

#include <iterator>
#include <regex>

namespace halyx::test {

namespace {

void copyGroups(const std::smatch& match, std::vector<std::string>* groups) {
    if (groups == nullptr) {
        return;
    }
    groups->clear();
    for (const auto& part : match) {
        groups->push_back(part.str());
    }
}

}  // namespace

bool fullMatch(const std::string& text, const std::string& pattern,
               std::vector<std::string>* groups) {
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(pattern))) {
        return false;
    }
    copyGroups(match, groups);
    return true;
}

bool partialMatch(const std::string& text, const std::string& pattern,
                  std::vector<std::string>* groups, size_t* matchEnd) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        return false;
    }
    copyGroups(match, groups);
    if (matchEnd != nullptr) {
        *matchEnd = static_cast<size_t>(match.position(0) + match.length(0));
    }
    return true;
}

struct TextPattern::Compiled {
    std::regex expression;
};

TextPattern::TextPattern(const std::string& pattern)
    : compiled_(new Compiled{std::regex(pattern)}) {}

TextPattern::~TextPattern() = default;

bool TextPattern::full(const std::string& text, std::vector<std::string>* groups) const {
    std::smatch match;
    if (!std::regex_match(text, match, compiled_->expression)) {
        return false;
    }
    copyGroups(match, groups);
    return true;
}

size_t countMatches(const std::string& text, const std::string& pattern) {
    std::regex compiled(pattern);
    return static_cast<size_t>(std::distance(
        std::sregex_iterator(text.begin(), text.end(), compiled), std::sregex_iterator()));
}

}  // namespace halyx::test
