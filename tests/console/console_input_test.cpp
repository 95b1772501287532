// Standard input cut into command lines and fields.
#include "console/console_input.hpp"

#include <gtest/gtest.h>

namespace halyx {
namespace {

using Fields = std::vector<std::string>;

TEST(ConsoleInput, FieldsAtRunsOfWhiteSpace) {
    struct Case {
        const char* line;
        Fields want;
    } cases[] = {
        {"", {}},
        {" \t \r", {}},
        {"s", {"s"}},
        {"k 0a1b2c\r", {"k", "0a1b2c"}},
        {"  k\tx  *  ", {"k", "x", "*"}},
        {"s\vmore\fwords", {"s", "more", "words"}},
        {"cG", {"cG"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitConsoleFields(c.line), c.want) << c.line;
    }
}

TEST(ConsoleInput, LinesInOrderAcrossReadsAndTheUnfinishedOneWaits) {
    ConsoleLineBuffer buffer;
    EXPECT_EQ(buffer.feed("s\nc\n\nl"), (Fields{"s", "c", ""}));
    EXPECT_EQ(buffer.feed(""), Fields{});
    EXPECT_EQ(buffer.feed("ong\r\nk"), (Fields{"long\r"}));
    EXPECT_EQ(buffer.feed(" x\n"), (Fields{"k x"}));
    EXPECT_EQ(buffer.feed("q"), Fields{});  // at the end of input this one is never run
}

}  // namespace
}  // namespace halyx
