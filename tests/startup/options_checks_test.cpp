#include "startup/option_checks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "logging/utf8.hpp"
#include "process/settings.hpp"

namespace halyx {
namespace {

std::string messageOf(const Status& status) {
    return status.ok() ? "" : status.error().message;
}

TEST(OptionChecks, FatalTextsCarryTheErrorPrefixOnlyOnAUtf8Console) {
    Settings s;
    s.compressAlgo = "GZIP";
    haveUTF8console = false;
    EXPECT_EQ(messageOf(checkCompressAlgo(s)), "ERROR: Invalid --compress-algo: GZIP");
    haveUTF8console = true;
    EXPECT_EQ(messageOf(checkCompressAlgo(s)), "\xE2\x9D\x8C ERROR: Invalid --compress-algo: GZIP");
    haveUTF8console = false;
}

TEST(OptionChecks, ConsoleLogIsQuietOrNoquietInAnyCase) {
    struct Case {
        const char* value;
        bool ok;
        bool quiet;
    } cases[] = {{"", true, false},        {"quiet", true, true},    {"QUIET", true, true},
                 {"NoQuiet", true, false}, {"noquiet", true, false}, {"loud", false, false},
                 {"quiet ", false, false}};
    for (const Case& c : cases) {
        Settings s;
        s.consoleLog = c.value;
        Status status = checkConsoleLog(s);
        EXPECT_EQ(status.ok(), c.ok) << c.value;
        EXPECT_EQ(s.isConsoleLogQuiet, c.quiet) << c.value;
    }
    Settings s;
    s.consoleLog = "Loud";
    EXPECT_EQ(messageOf(checkConsoleLog(s)),
              "ERROR: Invalid --console-log value: Loud.  Must be 'quiet' or 'noquiet'");
}

TEST(OptionChecks, ValueChecksAcceptTheirRangesAndNameWhatIsWrong) {
    struct Case {
        void (*configure)(Settings&);
        Status (*check)(const Settings&);
        const char* message;  // empty: accepted
    } cases[] = {
        {[](Settings& s) { s.sshDelay = 30; }, checkSshDelay, ""},
        {[](Settings& s) { s.sshDelay = 0; }, checkSshDelay, ""},
        {[](Settings& s) { s.sshDelay = 30.5; }, checkSshDelay,
         "ERROR: --ssh-delay cannot be greater than 30!"},
        {[](Settings& s) { s.sshDelay = -0.1; }, checkSshDelay,
         "ERROR: --ssh-delay cannot be negative!"},
        {[](Settings& s) { s.compressAlgo = "zstd"; }, checkCompressAlgo, ""},
        {[](Settings& s) { s.compressAlgo = "bzip2"; }, checkCompressAlgo,
         "ERROR: Invalid --compress-algo: bzip2"},
        {[](Settings& s) { s.compressLevel = "high"; }, checkCompressLevel, ""},
        {[](Settings& s) { s.compressLevel = "Fast"; }, checkCompressLevel,
         "ERROR: Invalid --compress-level: Fast"},
        {[](Settings& s) { s.dbLogLevel = "WARNING"; }, checkDbLogLevel, ""},
        {[](Settings& s) { s.dbLogLevel = "7"; }, checkDbLogLevel,
         "ERROR: invalid database log level \"7\"; specify 0 through 6, or, \"none\", \"panic\", "
         "\"fatal\", \"error\", \"warning\", \"info\", or \"debug\""},
        {[](Settings& s) { s.telnetHostPort = "host:23"; }, checkTelnetHostUser, ""},
        {[](Settings& s) { s.telnetHostPort = "root@host:23"; }, checkTelnetHostUser,
         "ERROR: --telnet-host cannot contain a username (e.g., 'user@'); you specified: "
         "root@host:23"},
        {[](Settings& s) { s.idleMax = 30; }, checkIdleBelowTimeMax, ""},
        {[](Settings& s) { s.idleMax = 600, s.timeMax = 0; }, checkIdleBelowTimeMax, ""},
        {[](Settings& s) { s.idleMax = 599, s.timeMax = 600; }, checkIdleBelowTimeMax, ""},
        {[](Settings& s) { s.idleMax = 600, s.timeMax = 600; }, checkIdleBelowTimeMax,
         "ERROR: --idle-max (600) cannot be greater than or equal to --time-max (600)"},
        {[](Settings& s) { s.idleMax = 700, s.timeMax = 600; }, checkIdleBelowTimeMax,
         "ERROR: --idle-max (700) cannot be greater than or equal to --time-max (600)"},
        {[](Settings& s) { s.telnetHostPort = "/run/telnet.sock"; }, checkDefaultTarget, ""},
        {[](Settings& s) { s.telnetHostPort = "./telnet.sock"; }, checkDefaultTarget, ""},
        {[](Settings& s) { s.telnetHostPort = "\\\\.\\pipe\\telnet"; }, checkDefaultTarget, ""},
        {[](Settings& s) { s.telnetHostPort = "[::1]:23"; }, checkDefaultTarget, ""},
        {[](Settings& s) { s.telnetHostPort = "bbs.example"; }, checkDefaultTarget,
         "ERROR: Could not parse default TELNET target: address bbs.example: missing port in "
         "address"},
        {[](Settings& s) { s.telnetHostPort = "[::1]23"; }, checkDefaultTarget,
         "ERROR: Could not parse default TELNET target: address [::1]23: missing port in "
         "address"},
        // Only split here: a service name passes, and each connection reports it.
        {[](Settings& s) { s.telnetHostPort = "bbs.example:telnet"; }, checkDefaultTarget, ""},
        {[](Settings& s) { s.telnetHostPort = "bbs.example:+23"; }, checkDefaultTarget, ""},
    };
    haveUTF8console = false;
    for (const Case& c : cases) {
        Settings s;
        c.configure(s);
        EXPECT_EQ(messageOf(c.check(s)), c.message);
    }
}

TEST(OptionChecks, DbTimeIsClampedOnlyWhenADatabaseWritesPeriodically) {
    Settings withDb;
    withDb.dbPath = "stats.db";
    withDb.dbTime = 9223372037;
    EXPECT_EQ(clampDbTime(withDb).value_or(""),
              "Illegal --db-time value: \"9223372037\" exceeds safe range. using \"30\"");
    EXPECT_EQ(withDb.dbTime, 30u);

    Settings atLimit;
    atLimit.dbPath = "stats.db";
    atLimit.dbTime = 9223372036;
    EXPECT_FALSE(clampDbTime(atLimit).has_value());
    EXPECT_EQ(atLimit.dbTime, 9223372036u);

    Settings withoutDb;
    withoutDb.dbTime = UINT64_MAX;
    EXPECT_FALSE(clampDbTime(withoutDb).has_value());
    EXPECT_EQ(withoutDb.dbTime, UINT64_MAX);
}

TEST(OptionChecks, LinkLimitsPastTheSafeRangeAreClampedIdleFirst) {
    Settings s;
    s.idleMax = UINT64_MAX;
    s.timeMax = 9223372037;
    std::vector<std::string> warnings = clampLinkLimits(s);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "Illegal --idle-max value: \"18446744073709551615\" exceeds safe range, using "
              "\"9223372036\"");
    EXPECT_EQ(warnings[1],
              "Illegal --time-max value: \"9223372037\" exceeds safe range, using \"9223372036\"");
    EXPECT_EQ(s.idleMax, maxSafeSeconds);
    EXPECT_EQ(s.timeMax, maxSafeSeconds);
    // Both clamped to the same value: the idle limit is no longer below the other.
    EXPECT_FALSE(checkIdleBelowTimeMax(s).ok());

    Settings inRange;
    inRange.idleMax = 9223372036;
    EXPECT_TRUE(clampLinkLimits(inRange).empty());
}

TEST(OptionChecks, UtcBecomesTheLocalTimeZone) {
    const char* before = std::getenv("TZ");
    std::string saved = before != nullptr ? before : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    ASSERT_TRUE(applyUTC().ok());
    std::time_t noon = 12 * 3600;
    std::tm parts{};
    localtime_r(&noon, &parts);
    EXPECT_EQ(parts.tm_hour, 12);
    EXPECT_EQ(parts.tm_gmtoff, 0);
    if (before != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace halyx
