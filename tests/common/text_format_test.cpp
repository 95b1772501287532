#include "common/text_format.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace halyx {
namespace {

using namespace std::chrono_literals;

TEST(CompactDuration, RoundsAndDropsLeadingZeroUnits) {
    struct Case {
        std::chrono::nanoseconds in;
        const char* want;
    } cases[] = {
        {0ns, "0s"},         {499ms, "0s"},         {500ms, "1s"},
        {45s, "45s"},        {5min, "5m0s"},        {1h + 2min + 3s, "1h2m3s"},
        {1h + 4s, "1h0m4s"}, {59s + 600ms, "1m0s"}, {-3s, "-3s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatCompactDuration(c.in), c.want) << c.in.count();
    }
}

TEST(FormatBytes, EachBoundBelongsToTheLargerUnit) {
    struct Case {
        uint64_t in;
        const char* want;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1048575, "1024.00 KiB"},
        {1048576, "1.00 MiB"},
        {1572864, "1.50 MiB"},
        {1073741824, "1.00 GiB"},
        {2147483648ULL, "2.00 GiB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatBytes(c.in), c.want) << c.in;
    }
}

TEST(QuoteText, EscapesLikeAQuotingVerb) {
    EXPECT_EQ(quoteText("ssh-ed25519"), "\"ssh-ed25519\"");
    EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoteText("\r\n\t\x1b"), "\"\\r\\n\\t\\x1b\"");
    EXPECT_EQ(quoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(quoteText("\xff"), "\"\\xff\"");
}

TEST(EscapeForConsole, ControlsAndBrokenUtf8BecomeHexButTextStays) {
    EXPECT_EQ(escapeForConsole("alice"), "alice");
    EXPECT_EQ(escapeForConsole("b\xc3\xb6rk \xf0\x9f\x94\xa5"), "b\xc3\xb6rk \xf0\x9f\x94\xa5");
    EXPECT_EQ(escapeForConsole("x\x1b[2Jy"), "x\\x1b[2Jy");
    EXPECT_EQ(escapeForConsole("a\r\nb"), "a\\x0d\\x0ab");
    EXPECT_EQ(escapeForConsole("\x7f"), "\\x7f");
    EXPECT_EQ(escapeForConsole("\xc2\x9b"), "\\xc2\\x9b");  // C1 control CSI
    EXPECT_EQ(escapeForConsole("\xc3"), "\\xc3");           // truncated sequence
}

}  // namespace
}  // namespace halyx
