// Texts of the debug pages that a reader parses.
#include <gtest/gtest.h>

#include <string>

#include "discovery/debug_pages.hpp"

namespace halyx {
namespace {

TEST(DebugPages, JsonStringsEscapeQuotesBackslashesAndControlBytes) {
    EXPECT_EQ(jsonString("plain é"), "\"plain é\"");
    EXPECT_EQ(jsonString("a\"b\\c\nd\x01\x7f"), "\"a\\\"b\\\\c\\u000ad\\u0001\\u007f\"");
}

}  // namespace
}  // namespace halyx
