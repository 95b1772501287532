#include "startup/option_values.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "logging/utf8.hpp"
#include "process/settings.hpp"

namespace halyx {
namespace {

// The error texts of the self-checking kinds carry the error prefix only when
// the console shows UTF-8.
class ValueKinds : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { haveUTF8console = GetParam(); }
    void TearDown() override { haveUTF8console = false; }
    std::string prefix() const { return GetParam() ? "\xE2\x9D\x8C " : ""; }
};

INSTANTIATE_TEST_SUITE_P(Console, ValueKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Utf8" : "Plain"; });

TEST_P(ValueKinds, OctalPermissionTakesOctalDigitsBelowTwoToThe32) {
    uint32_t bits = 0600;
    octalPermValue value{&bits};
    EXPECT_EQ(value.String(), "600");
    EXPECT_EQ(value.Type(), "octal");

    struct Case {
        const char* text;
        uint32_t bits;
    } accepted[] = {{"644", 0644}, {"0644", 0644}, {"0", 0}, {"37777777777", 0xFFFFFFFFu}};
    for (const Case& c : accepted) {
        ASSERT_TRUE(value.Set(c.text).ok()) << c.text;
        EXPECT_EQ(bits, c.bits) << c.text;
    }
    EXPECT_EQ(value.String(), "37777777777");

    struct Bad {
        const char* text;
        const char* cause;
    } rejected[] = {{"9", "not a valid number"},
                    {"0o644", "not a valid number"},
                    {"", "not a valid number"},
                    {"-1", "not a valid number"},
                    {"40000000000", "value out of range"}};
    for (const Bad& b : rejected) {
        bits = 0600;
        Status status = value.Set(b.text);
        ASSERT_FALSE(status.ok()) << b.text;
        EXPECT_EQ(status.error().message, prefix() + "invalid octal permission value: " + b.cause);
        EXPECT_EQ(bits, 0600u) << "a rejected value must leave the setting alone";
    }
}

TEST_P(ValueKinds, RsaBitsAcceptEverySizeFrom1024To4096) {
    uint32_t bits = 2048;
    rsaBitsValue value{&bits};
    EXPECT_EQ(value.String(), "2048");
    EXPECT_EQ(value.Type(), "uint");
    for (uint32_t size : {1024u, 1025u, 3000u, 4096u}) {
        ASSERT_TRUE(value.Set(std::to_string(size)).ok()) << size;
        EXPECT_EQ(bits, size);
    }
    for (const char* outside : {"1023", "4097", "0"}) {
        Status status = value.Set(outside);
        ASSERT_FALSE(status.ok()) << outside;
        EXPECT_EQ(status.error().message, prefix() + "RSA key size must be between 1024 and 4096");
    }
    Status notNumber = value.Set("2k");
    ASSERT_FALSE(notNumber.ok());
    EXPECT_EQ(notNumber.error().message, prefix() + "invalid RSA bits value: not a valid number");
    Status tooWide = value.Set("4294967296");
    ASSERT_FALSE(tooWide.ok());
    EXPECT_EQ(tooWide.error().message, prefix() + "invalid RSA bits value: value out of range");
    EXPECT_EQ(bits, 4096u);
}

TEST_P(ValueKinds, EcdsaBitsAcceptOnlyTheThreeCurves) {
    uint32_t bits = 256;
    ecdsaBitsValue value{&bits};
    EXPECT_EQ(value.String(), "256");
    EXPECT_EQ(value.Type(), "uint");
    for (uint32_t size : {256u, 384u, 521u}) {
        ASSERT_TRUE(value.Set(std::to_string(size)).ok()) << size;
        EXPECT_EQ(bits, size);
    }
    for (const char* other : {"512", "255", "0"}) {
        Status status = value.Set(other);
        ASSERT_FALSE(status.ok()) << other;
        EXPECT_EQ(status.error().message, prefix() + "ECDSA key size must be 256, 384, or 521");
    }
    Status notNumber = value.Set("0x100");
    ASSERT_FALSE(notNumber.ok());
    EXPECT_EQ(notNumber.error().message, prefix() + "invalid ECDSA bits value: not a valid number");
}

TEST_P(ValueKinds, AltHostSplitsAtTheFirstAtSignAndChecksTheTarget) {
    std::map<std::string, std::string> routes;
    altHostFlag value{&routes};
    EXPECT_EQ(value.String(), "");
    EXPECT_EQ(value.Type(), "string");

    ASSERT_TRUE(value.Set("bob@host:23").ok());
    ASSERT_TRUE(value.Set("sock@/run/telnet.sock").ok());  // a socket path needs no port
    ASSERT_TRUE(value.Set("rel@./telnet.sock").ok());
    ASSERT_TRUE(value.Set("@[::1]:2323").ok());       // the user name may be empty
    ASSERT_TRUE(value.Set("eve@mail@host:25").ok());  // only the first "@" splits
    EXPECT_EQ(routes, (std::map<std::string, std::string>{{"bob", "host:23"},
                                                          {"sock", "/run/telnet.sock"},
                                                          {"rel", "./telnet.sock"},
                                                          {"", "[::1]:2323"},
                                                          {"eve", "mail@host:25"}}));

    struct Bad {
        const char* text;
        std::string message;
    } rejected[] = {
        {"hostonly:23", "invalid alt-host format: hostonly:23, expected sshuser@host:port"},
        {"bob@other:23", "duplicate alt-host entry for sshuser: bob"},
        {"amy@host",
         "invalid host:port in alt-host 'amy@host': address host: missing port in address"},
        {"amy@::1:23",
         "invalid host:port in alt-host 'amy@::1:23': address ::1:23: too many "
         "colons in address"},
    };
    for (const Bad& b : rejected) {
        Status status = value.Set(b.text);
        ASSERT_FALSE(status.ok()) << b.text;
        EXPECT_EQ(status.error().message, prefix() + b.message);
    }
    EXPECT_EQ(routes.count("amy"), 0u);
    EXPECT_EQ(routes["bob"], "host:23");
}

TEST(DbLogLevel, NamesInAnyCaseOrNumbersFromZeroToSix) {
    struct Case {
        const char* text;
        int level;
    } accepted[] = {{"none", 0}, {"panic", 1},   {"FATAL", 2}, {"error", 3},
                    {"warn", 4}, {"WARNING", 4}, {"Info", 5},  {"debug", 6},
                    {"0", 0},    {"6", 6},       {"03", 3}};
    for (const Case& c : accepted) {
        currentDbLogLevel = -1;
        ASSERT_TRUE(SetDbLogLevel(c.text).ok()) << c.text;
        EXPECT_EQ(currentDbLogLevel, c.level) << c.text;
    }
    for (const char* text : {"7", "-1", "", "verbose", "3x", "99999999999999999999"}) {
        currentDbLogLevel = 3;
        Status status = SetDbLogLevel(text);
        ASSERT_FALSE(status.ok()) << text;
        EXPECT_EQ(currentDbLogLevel, 3) << text;
    }
    Status status = SetDbLogLevel("LOUD");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message,
              "invalid database log level \"loud\"; specify 0 through 6, or, \"none\", "
              "\"panic\", \"fatal\", \"error\", \"warning\", \"info\", or \"debug\"");
}

}  // namespace
}  // namespace halyx
