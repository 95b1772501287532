// The command line as a user meets it: the built binary, its output and its
// exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "startup/license.hpp"
#include "startup/options_expected_usage.hpp"
#include "startup/version.hpp"
#include "support/process_runner.hpp"
#include "support/text_match.hpp"

namespace halyx {
namespace {

using test::ProcessResult;

const std::string errorMark = "\xE2\x9D\x8C ";

// Runs the gateway with its key and log directories in a fresh temporary
// folder, so nothing lands in the tree. Standard output is a pipe, so prefixes
// show only when forced.
struct GatewayRun {
    test::TempDir dir;
    ProcessResult result;
};

std::unique_ptr<GatewayRun> runGateway(std::vector<std::string> args, bool forceUtf8 = false) {
    auto run = std::make_unique<GatewayRun>();
    std::vector<std::string> all = {"--cert-dir", run->dir.path(), "--log-dir",
                                    run->dir.file("log")};
    all.insert(all.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.args = all;
    options.unsetEnv = {"PROXY_FORCE_UTF8", "PROXY_FORCE_NO_UTF8"};
    if (forceUtf8) {
        options.env["PROXY_FORCE_UTF8"] = "1";
    }
    run->result = test::runProcess(test::proxyBinary(), options);
    return run;
}

std::string expectedUsage() {
    std::string exe = std::filesystem::canonical(test::proxyBinary()).string();
    return versionLine() + "\r\n" + test::expectedUsageBody(exe);
}

// The texts of the process logger's records, without their timestamps; fails
// the test for a record without one.
std::vector<std::string> recordTexts(const std::string& err) {
    const std::string record = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([\s\S]*)$)";
    std::vector<std::string> texts;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        std::string line = err.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? err.size() : end + 1;
        std::vector<std::string> match;
        if (!test::fullMatch(line, record, &match)) {
            ADD_FAILURE() << "not a log record: " << line;
            continue;
        }
        texts.push_back(match[1]);
    }
    return texts;
}

TEST(CliHelp, AnyHelpSwitchAnywhereShowsTheUsageByteForByte) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"-h"},
        {"-?"},
        {"--telnet-host", "-h"},     // even as another option's value
        {"--no-such-option", "-?"},  // before anything is parsed
        {"--", "--help"},
    };
    for (const auto& args : cases) {
        for (bool utf8 : {false, true}) {
            auto run = runGateway(args, utf8);
            EXPECT_EQ(run->result.exitStatus, 0) << args.back();
            EXPECT_EQ(run->result.out, expectedUsage()) << args.back() << " utf8=" << utf8;
            EXPECT_EQ(run->result.err, "");
        }
    }
}

TEST(CliParseErrors, UsageThenTheMessageAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--nope"}, "unknown flag: --nope"},
        {{"--ssh-addr"}, "flag needs an argument: --ssh-addr"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
        {{"-abc"}, "unknown shorthand flag: \"a\" in -abc"},
        {{"--no-banner=maybe"},
         "invalid argument \"maybe\" for \"--no-banner\" flag: expected true or false"},
        {{"--idle-max", "ten"},
         "invalid argument \"ten\" for \"--idle-max\" flag: not a valid number"},
    };
    for (const Case& c : cases) {
        auto run = runGateway(c.args);
        EXPECT_EQ(run->result.exitStatus, 2) << c.message;
        EXPECT_EQ(run->result.out, expectedUsage() + c.message + "\r\n");
        EXPECT_EQ(run->result.err, "");
    }
}

TEST(CliParseErrors, ValueKindTextsCarryTheErrorPrefixOnlyOnAUtf8Console) {
    struct Case {
        std::vector<std::string> args;
        std::string head;  // up to the kind's own text
        std::string text;
    } cases[] = {
        {{"--cert-perm", "9"},
         "invalid argument \"9\" for \"--cert-perm\" flag: ",
         "invalid octal permission value: not a valid number"},
        {{"--cert-rsa-bits=1023"},
         "invalid argument \"1023\" for \"--cert-rsa-bits\" flag: ",
         "RSA key size must be between 1024 and 4096"},
        {{"--cert-ecdsa-bits", "512"},
         "invalid argument \"512\" for \"--cert-ecdsa-bits\" flag: ",
         "ECDSA key size must be 256, 384, or 521"},
        {{"--alt-host", "nobody"},
         "invalid argument \"nobody\" for \"--alt-host\" flag: ",
         "invalid alt-host format: nobody, expected sshuser@host:port"},
        {{"--alt-host", "bob@h:1", "--alt-host", "bob@/sock"},
         "invalid argument \"bob@/sock\" for \"--alt-host\" flag: ",
         "duplicate alt-host entry for sshuser: bob"},
    };
    for (const Case& c : cases) {
        auto plain = runGateway(c.args, false);
        EXPECT_EQ(plain->result.exitStatus, 2);
        EXPECT_EQ(plain->result.out, expectedUsage() + c.head + c.text + "\r\n");
        auto utf8 = runGateway(c.args, true);
        EXPECT_EQ(utf8->result.exitStatus, 2);
        EXPECT_EQ(utf8->result.out, expectedUsage() + c.head + errorMark + c.text + "\r\n");
    }
}

TEST(CliVersionAndLicense, PrintAndExitWithStatusZero) {
    auto version = runGateway({"--version"});
    EXPECT_EQ(version->result.exitStatus, 0);
    EXPECT_EQ(version->result.out.rfind(versionLine() + "\r\n\r\n", 0), 0u) << version->result.out;
    EXPECT_EQ(version->result.err, "") << "the version line is printed, not logged";

    // The licence comes first, even with --version.
    for (const auto& args : {std::vector<std::string>{"--license"},
                             std::vector<std::string>{"--version", "--license"}}) {
        auto license = runGateway(args);
        EXPECT_EQ(license->result.exitStatus, 0);
        EXPECT_EQ(license->result.out, std::string(licenseText()) + "\r\n");
        EXPECT_NE(license->result.out.find("Copyright (c) 2026 The HALYX Proxy authors"),
                  std::string::npos);
        EXPECT_EQ(license->result.err, "");
    }
}

TEST(CliStartupChecks, EachFailedCheckLogsItsLineAfterTheVersionAndEndsWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--ssh-delay", "30.5"}, "ERROR: --ssh-delay cannot be greater than 30!"},
        {{"--ssh-delay", "-1"}, "ERROR: --ssh-delay cannot be negative!"},
        {{"--console-log", "loud"},
         "ERROR: Invalid --console-log value: loud.  Must be 'quiet' or 'noquiet'"},
        {{"--db-loglevel", "LOUD"},
         "ERROR: invalid database log level \"loud\"; specify 0 through 6, or, \"none\", "
         "\"panic\", \"fatal\", \"error\", \"warning\", \"info\", or \"debug\""},
        {{"--compress-algo", "GZIP"}, "ERROR: Invalid --compress-algo: GZIP"},
        {{"--compress-level", "max"}, "ERROR: Invalid --compress-level: max"},
        {{"--telnet-host", "root@bbs:23"},
         "ERROR: --telnet-host cannot contain a username (e.g., 'user@'); you specified: "
         "root@bbs:23"},
        {{"--idle-max", "600", "--time-max", "600"},
         "ERROR: --idle-max (600) cannot be greater than or equal to --time-max (600)"},
        // the order of the checks: console log, database level, delay, compression
        {{"--ssh-delay", "31", "--console-log", "loud"},
         "ERROR: Invalid --console-log value: loud.  Must be 'quiet' or 'noquiet'"},
        {{"--ssh-delay", "31", "--db-loglevel", "9"},
         "ERROR: invalid database log level \"9\"; specify 0 through 6, or, \"none\", "
         "\"panic\", \"fatal\", \"error\", \"warning\", \"info\", or \"debug\""},
        {{"--compress-level", "max", "--ssh-delay", "31"},
         "ERROR: --ssh-delay cannot be greater than 30!"},
        {{"--compress-level", "max", "--compress-algo", "rar"},
         "ERROR: Invalid --compress-algo: rar"},
        {{"--idle-max", "9", "--time-max", "5", "--telnet-host", "a@b:1"},
         "ERROR: --telnet-host cannot contain a username (e.g., 'user@'); you specified: a@b:1"},
    };
    for (const Case& c : cases) {
        auto run = runGateway(c.args);
        EXPECT_EQ(run->result.exitStatus, 1) << c.line;
        std::vector<std::string> records = recordTexts(run->result.err);
        ASSERT_EQ(records.size(), 2u) << run->result.err;
        EXPECT_EQ(records[0], versionLine() + "\r");
        EXPECT_EQ(records[1], c.line);
        EXPECT_EQ(run->result.out, "") << "no standard-output copy without a quiet console log";
    }
}

TEST(CliStartupChecks, ClampsWarnAndTheSequenceGoesOn) {
    auto limits = runGateway({"--idle-max", "18446744073709551615", "--time-max", "9223372037"});
    EXPECT_EQ(limits->result.exitStatus, 1);
    std::vector<std::string> records = recordTexts(limits->result.err);
    ASSERT_EQ(records.size(), 4u) << limits->result.err;
    EXPECT_EQ(records[1],
              "Illegal --idle-max value: \"18446744073709551615\" exceeds safe range, using "
              "\"9223372036\"");
    EXPECT_EQ(records[2],
              "Illegal --time-max value: \"9223372037\" exceeds safe range, using \"9223372036\"");
    EXPECT_EQ(records[3],
              "ERROR: --idle-max (9223372036) cannot be greater than or equal to --time-max "
              "(9223372036)");

    test::TempDir db;
    auto withDb = runGateway({"--db-file", db.file("stats.db"), "--db-time", "0x7FFFFFFFFFFFFFFF",
                              "--telnet-host", "a@b:1"});
    EXPECT_EQ(withDb->result.exitStatus, 1);
    EXPECT_NE(withDb->result.err.find(
                  " Illegal --db-time value: \"9223372036854775807\" exceeds safe range. using "
                  "\"30\"\n"),
              std::string::npos)
        << withDb->result.err;

    auto withoutDb = runGateway({"--db-time", "0x7FFFFFFFFFFFFFFF", "--telnet-host", "a@b:1"});
    EXPECT_EQ(withoutDb->result.exitStatus, 1);
    EXPECT_EQ(withoutDb->result.err.find("Illegal --db-time"), std::string::npos);
}

TEST(CliStartupChecks, AQuietConsoleLogAlsoShowsLaterFatalNoticesOnStandardOutput) {
    const std::string stamped = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    const std::string notice =
        "ERROR: --telnet-host cannot contain a username (e.g., 'user@'); you specified: a@b:1\r\n";
    auto quiet = runGateway({"--console-log", "QUIET", "--telnet-host", "a@b:1"});
    EXPECT_EQ(quiet->result.exitStatus, 1);
    ASSERT_GE(quiet->result.out.size(), notice.size());
    EXPECT_TRUE(test::partialMatch(quiet->result.out, stamped)) << quiet->result.out;
    EXPECT_EQ(quiet->result.out.substr(quiet->result.out.size() - notice.size()), notice);

    // The checks before the console log is set up are logged only.
    auto early = runGateway({"--console-log", "quiet", "--compress-algo", "GZIP"});
    EXPECT_EQ(early->result.exitStatus, 1);
    EXPECT_EQ(early->result.out, "");
    EXPECT_NE(early->result.err.find(" ERROR: Invalid --compress-algo: GZIP\n"), std::string::npos);
}

TEST(CliStartupChecks, UtcMakesEveryTimestampUtc) {
    auto stampOf = [](bool utc) {
        test::TempDir dir;
        test::ProcessOptions options;
        options.args = {"--cert-dir",    dir.path(),    "--log-dir",
                        dir.file("log"), "--ssh-delay", "99"};
        if (utc) {
            options.args.push_back("--utc");
        }
        options.env["TZ"] = "XST-9";  // nine hours east, without a zone file
        test::ProcessResult result = test::runProcess(test::proxyBinary(), options);
        std::tm parts{};
        strptime(result.err.substr(0, 19).c_str(), "%Y/%m/%d %H:%M:%S", &parts);
        return timegm(&parts);  // the stamp read as if it were UTC
    };
    std::time_t now = std::time(nullptr);
    std::time_t utcStamp = stampOf(true);
    std::time_t localStamp = stampOf(false);
    // The first record, the version line, is stamped in UTC too. Minutes of
    // slack for a slow machine; the zones are nine hours apart.
    EXPECT_LT(std::abs(utcStamp - now), 600);
    EXPECT_LT(std::abs(localStamp - (now + 9 * 3600)), 600);
}

}  // namespace
}  // namespace halyx
