#include "telnet/telnet_codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halyx {
namespace {

TEST(OptName, NamedCodesAndTheFallbackForm) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "BINARY"},
        {1, "ECHO"},
        {3, "SUPPRESS GO AHEAD"},
        {19, "Byte Macro"},
        {24, "TERMINAL TYPE"},
        {31, "NEGOTIATE ABOUT WINDOW SIZE"},
        {48, "SEND-URL"},
        {49, "FORWARD_X"},
        {50, "OPT_50"},
        {70, "MSSP"},
        {92, "OPT_92"},
        {93, "ZMP"},
        {140, "PRAGMA HEARTBEAT"},
        {201, "GMCP"},
        {202, "OPT_202"},
        {254, "OPT_254"},
        {255, "END"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(optName(static_cast<uint8_t>(c.code)), c.name) << c.code;
    }
}

TEST(OptName, TableHoldsEveryCodeUpTo49AndThirteenMore) {
    const std::vector<int> beyond49 = {70, 85, 86, 87, 90, 91, 93, 138, 139, 140, 200, 201, 255};
    int named = 0;
    for (int code = 0; code < 256; ++code) {
        std::string name = optName(static_cast<uint8_t>(code));
        bool isNamed = name != "OPT_" + std::to_string(code);
        bool shouldBeNamed =
            code <= 49 || std::find(beyond49.begin(), beyond49.end(), code) != beyond49.end();
        EXPECT_EQ(isNamed, shouldBeNamed) << code << " " << name;
        named += isNamed ? 1 : 0;
        if (code != 19) {
            for (char ch : name) {
                EXPECT_FALSE(ch >= 'a' && ch <= 'z') << code << " " << name;
            }
        }
    }
    EXPECT_EQ(named, 63);
}

TEST(CmdName, NegotiationVerbsAndTheFallbackForm) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {251, "WILL"},    {252, "WONT"},    {253, "DO"},      {254, "DONT"},
        {250, "CMD_250"}, {241, "CMD_241"}, {255, "CMD_255"}, {0, "CMD_0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmdName(static_cast<uint8_t>(c.code)), c.name) << c.code;
    }
}

TEST(AcceptedOptions, ExactlyTheFiveTheGatewayPerforms) {
    for (int code = 0; code < 256; ++code) {
        bool expected = code == 0 || code == 1 || code == 3 || code == 24 || code == 31;
        EXPECT_EQ(isAcceptedOption(static_cast<uint8_t>(code)), expected) << code;
    }
}

}  // namespace
}  // namespace halyx
