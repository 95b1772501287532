#include "session_controls/keymap.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halyx {
namespace {

TEST(EmacsKeymap, HoldsTheThirteenRowsByteForByte) {
    const Keymap want = {
        {"\x1b[1;5A", "\x1b["},       {"\x1b[1;5B", "\x1b]"},     {"\x1b[1;5C", {'\x1b', 'f'}},
        {"\x1b[1;5D", {'\x1b', 'b'}}, {"\x1b[1~", "\x01"},        {"\x1b[3~", "\x04"},
        {"\x1b[4~", "\x05"},          {"\x1b[5~", {'\x1b', 'v'}}, {"\x1b[6~", "\x16"},
        {"\x1b[A", "\x10"},           {"\x1b[B", "\x0e"},         {"\x1b[C", "\x06"},
        {"\x1b[D", "\x02"},
    };
    EXPECT_EQ(emacsKeymap(), want);
}

TEST(EmacsKeymap, PrefixesAreEveryProperPrefixAndNoSequence) {
    const KeymapPrefixes want = {"\x1b",   "\x1b[",  "\x1b[1", "\x1b[1;", "\x1b[1;5",
                                 "\x1b[3", "\x1b[4", "\x1b[5", "\x1b[6"};
    EXPECT_EQ(emacsKeymapPrefixes(), want);
    for (const auto& [received, replacement] : emacsKeymap()) {
        EXPECT_FALSE(emacsKeymapPrefixes().contains(received)) << received;
    }
}

}  // namespace
}  // namespace halyx
