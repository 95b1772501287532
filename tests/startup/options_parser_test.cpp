#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/settings.hpp"
#include "startup/option_table.hpp"
#include "startup/options.hpp"

namespace halyx {
namespace {

// The real option table bound to settings of the test's own.
struct ParsedLine {
    Settings settings;
    OptionSet options;
    Status status;
};

ParsedLine parse(const std::vector<std::string>& args) {
    ParsedLine line;
    registerOptions(line.options, line.settings);
    line.status = parseArguments(line.options, args);
    return line;
}

TEST(OptionParser, ReportsMalformedAndUnknownArgumentsLikeAGnuParser) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
        {{"-abc"}, "unknown shorthand flag: \"a\" in -abc"},
        {{"-=x"}, "unknown shorthand flag: \"=\" in -=x"},
        {{"-\xc3\xa9t"}, "unknown shorthand flag: \"\xc3\xa9\" in -\xc3\xa9t"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"--nope"}, "unknown flag: --nope"},
        {{"--nope=1"}, "unknown flag: --nope"},
        {{"--help=true"}, "unknown flag: --help"},
        {{"--cert-dir"}, "flag needs an argument: --cert-dir"},
        {{"--no-log", "--ssh-addr"}, "flag needs an argument: --ssh-addr"},
        {{"--no-banner=yes"},
         "invalid argument \"yes\" for \"--no-banner\" flag: expected true or false"},
        {{"--no-banner="},
         "invalid argument \"\" for \"--no-banner\" flag: expected true or false"},
        {{"--idle-max", "08"},
         "invalid argument \"08\" for \"--idle-max\" flag: not a valid number"},
        {{"--db-time=18446744073709551616"},
         "invalid argument \"18446744073709551616\" for \"--db-time\" flag: value out of range"},
        {{"--ssh-delay", "nan"},
         "invalid argument \"nan\" for \"--ssh-delay\" flag: not a valid number"},
        {{"--ssh-addr", "a\"b"},
         "invalid argument \"a\\\"b\" for \"--ssh-addr\" flag: bare \" in non-quoted field"},
        // the first fault ends the parse
        {{"--nope", "-x"}, "unknown flag: --nope"},
    };
    for (const Case& c : cases) {
        ParsedLine line = parse(c.args);
        ASSERT_FALSE(line.status.ok()) << c.args[0];
        EXPECT_EQ(line.status.error().message, c.message);
    }
}

TEST(OptionParser, SwitchesTakeNoValueButAcceptEveryExplicitSpelling) {
    for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) {
        ParsedLine line = parse({std::string("--no-banner=") + on});
        ASSERT_TRUE(line.status.ok()) << on;
        EXPECT_TRUE(line.settings.noBanner) << on;
    }
    for (const char* off : {"0", "f", "F", "false", "FALSE", "False"}) {
        ParsedLine line = parse({"--no-banner", std::string("--no-banner=") + off});
        ASSERT_TRUE(line.status.ok()) << off;
        EXPECT_FALSE(line.settings.noBanner) << off;
    }
    // A switch never takes the next argument as its value.
    ParsedLine line = parse({"--no-log", "false"});
    ASSERT_TRUE(line.status.ok());
    EXPECT_TRUE(line.settings.noLog);
    EXPECT_EQ(line.options.positional, std::vector<std::string>{"false"});
}

TEST(OptionParser, ValuesComeJoinedOrAsTheNextArgumentWhateverItLooksLike) {
    ParsedLine line = parse(
        {"--cert-dir=/keys", "--telnet-host", "--no-banner", "--log-dir=", "--blacklist", "a=b"});
    ASSERT_TRUE(line.status.ok()) << line.status.error().message;
    EXPECT_EQ(line.settings.certDir, "/keys");
    EXPECT_EQ(line.settings.telnetHostPort, "--no-banner");
    EXPECT_FALSE(line.settings.noBanner);
    EXPECT_EQ(line.settings.logDir, "");
    EXPECT_EQ(line.settings.blacklistFile, "a=b");
}

TEST(OptionParser, PositionalArgumentsMixWithOptionsAndDoubleDashEndsOptions) {
    ParsedLine line = parse({"first", "--no-log", "-", "--", "--no-banner", "-x", "--"});
    ASSERT_TRUE(line.status.ok()) << line.status.error().message;
    EXPECT_TRUE(line.settings.noLog);
    EXPECT_FALSE(line.settings.noBanner);
    EXPECT_EQ(line.options.positional,
              (std::vector<std::string>{"first", "-", "--no-banner", "-x", "--"}));
    EXPECT_TRUE(anyOptionSet(line.options));
}

TEST(OptionParser, TellsWhetherAnythingWasGiven) {
    ParsedLine bare = parse({});
    ASSERT_TRUE(bare.status.ok());
    EXPECT_FALSE(anyOptionSet(bare.options));
    EXPECT_TRUE(bare.options.positional.empty());

    ParsedLine onlyArgument = parse({"x"});
    EXPECT_FALSE(anyOptionSet(onlyArgument.options));
    EXPECT_EQ(onlyArgument.options.positional.size(), 1u);

    // Setting an option to its default still counts as given.
    ParsedLine defaultValue = parse({"--no-log=false"});
    EXPECT_TRUE(anyOptionSet(defaultValue.options));
}

TEST(OptionParser, SshAddrReplacesTheDefaultOnceThenAppendsCsvRecords) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> addresses;
    } cases[] = {
        {{}, {":2222"}},
        {{"--ssh-addr", ":22"}, {":22"}},
        {{"--ssh-addr", "127.0.0.1:22,[::1]:22"}, {"127.0.0.1:22", "[::1]:22"}},
        {{"--ssh-addr=:1", "--ssh-addr", ":2,:3"}, {":1", ":2", ":3"}},
        {{"--ssh-addr", "\"a,b\",\"c\"\"d\""}, {"a,b", "c\"d"}},
        {{"--ssh-addr", ":1,"}, {":1", ""}},
        {{"--ssh-addr="}, {}},
    };
    for (const Case& c : cases) {
        ParsedLine line = parse(c.args);
        ASSERT_TRUE(line.status.ok()) << line.status.error().message;
        EXPECT_EQ(line.settings.sshAddr, c.addresses) << (c.args.empty() ? "" : c.args.back());
    }
}

TEST(OptionParser, SecondsTakeBasePrefixesAndTheDelayADecimalNumber) {
    struct Case {
        const char* text;
        uint64_t seconds;
    } cases[] = {
        {"30", 30},   {"010", 8},   {"0", 0},     {"0x1F", 31},
        {"0X1f", 31}, {"0o17", 15}, {"0b101", 5}, {"18446744073709551615", UINT64_MAX},
    };
    for (const Case& c : cases) {
        ParsedLine line =
            parse({std::string("--idle-max=") + c.text, "--time-max", c.text, "--db-time", c.text});
        ASSERT_TRUE(line.status.ok()) << c.text << ": " << line.status.error().message;
        EXPECT_EQ(line.settings.idleMax, c.seconds) << c.text;
        EXPECT_EQ(line.settings.timeMax, c.seconds) << c.text;
        EXPECT_EQ(line.settings.dbTime, c.seconds) << c.text;
    }
    for (const char* bad : {"", "-1", "+1", "0x", "0b2", "1_000", " 1", "1.5"}) {
        EXPECT_FALSE(parse({std::string("--idle-max=") + bad}).status.ok()) << bad;
    }

    struct Delay {
        const char* text;
        double seconds;
    } delays[] = {{"30", 30}, {"30.5", 30.5}, {"-0.1", -0.1}, {".5", 0.5}, {"2.", 2}, {"1e1", 10}};
    for (const Delay& d : delays) {
        ParsedLine line = parse({"--ssh-delay", d.text});
        ASSERT_TRUE(line.status.ok()) << d.text;
        EXPECT_DOUBLE_EQ(line.settings.sshDelay, d.seconds) << d.text;
    }
    for (const char* bad : {"", "inf", "-inf", "nan", "0x10", "1e", "1,5", ".", "1e999"}) {
        EXPECT_FALSE(parse({"--ssh-delay", bad}).status.ok()) << bad;
    }
}

TEST(OptionParser, HelpSwitchesAreFoundAnywhereButOnlyWhenExact) {
    EXPECT_TRUE(helpRequested({"--telnet-host", "-h"}));
    EXPECT_TRUE(helpRequested({"--", "-?"}));
    EXPECT_TRUE(helpRequested({"--nope", "--help"}));
    EXPECT_FALSE(helpRequested({"--help=1", "-hx", "-H", "help", "--HELP"}));
}

TEST(OptionParserDeathTest, LookingUpAnOptionThatWasNeverAddedIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ParsedLine line = parse({});
    EXPECT_EQ(lookupOption(line.options, "utc").name, "utc");
    EXPECT_EXIT(lookupOption(line.options, "colour"), ::testing::ExitedWithCode(1),
                "internal error: flag colour not defined");
}

}  // namespace
}  // namespace halyx
