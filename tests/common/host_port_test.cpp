#include "common/host_port.hpp"

#include <gtest/gtest.h>

namespace halyx {
namespace {

TEST(ParseHostPort, TargetForms) {
    struct Case {
        const char* in;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:6180", "127.0.0.1", 6180},
        {"[::1]:23", "::1", 23},
        {"/tmp/sock", "/tmp/sock", 0},
        {"./rel.sock", "./rel.sock", 0},
        {"\\\\pipe", "\\\\pipe", 0},
        {"host:+23", "host", 23},
        {"host:-1", "host", -1},
        {":2222", "", 2222},
        {"example.org:23", "example.org", 23},
    };
    for (const Case& c : cases) {
        Result<ParsedTarget> parsed = parseHostPort(c.in);
        ASSERT_TRUE(parsed.ok()) << c.in << ": " << parsed.error().message;
        EXPECT_EQ(parsed->host, c.host) << c.in;
        EXPECT_EQ(parsed->port, c.port) << c.in;
    }
}

TEST(ParseHostPort, Errors) {
    struct Case {
        const char* in;
        const char* message;
    } cases[] = {
        {"localhost", "failed to split host port: address localhost: missing port in address"},
        {"host:telnet", "invalid port: telnet"},
        {"host:", "invalid port: "},
        {"::1:23", "failed to split host port: address ::1:23: too many colons in address"},
        {"[::1]", "failed to split host port: address [::1]: missing port in address"},
        {"[::1:23", "failed to split host port: address [::1:23: missing ']' in address"},
    };
    for (const Case& c : cases) {
        Result<ParsedTarget> parsed = parseHostPort(c.in);
        ASSERT_FALSE(parsed.ok()) << c.in;
        EXPECT_EQ(parsed.error().message, c.message) << c.in;
    }
}

TEST(ScanPort, TheTargetRuleTakesASignedIntTheSocketRuleAPort) {
    struct Case {
        const char* text;
        std::optional<int> anyInt;
        std::optional<int> socketPort;
    } cases[] = {
        {"23", 23, 23},
        {"+23", 23, 23},
        {"0", 0, 0},
        {"-0", 0, 0},
        {"65535", 65535, 65535},
        {"65536", 65536, std::nullopt},
        {"-1", -1, std::nullopt},
        {"2147483647", 2147483647, std::nullopt},
        {"2147483648", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"+-5", std::nullopt, std::nullopt},
        {"--5", std::nullopt, std::nullopt},
        {" 23", std::nullopt, std::nullopt},
        {"23 ", std::nullopt, std::nullopt},
        {"0x17", std::nullopt, std::nullopt},
        {"telnet", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scanPort(c.text, PortRule::anyInt), c.anyInt) << "\"" << c.text << "\"";
        EXPECT_EQ(scanPort(c.text, PortRule::socketPort), c.socketPort) << "\"" << c.text << "\"";
    }
}

TEST(JoinHostPort, BracketsIpv6) {
    EXPECT_EQ(joinHostPort("::1", "22"), "[::1]:22");
    EXPECT_EQ(joinHostPort("10.0.0.1", "22"), "10.0.0.1:22");
}

}  // namespace
}  // namespace halyx
