// The daily console log file: modes, rollover, compression and failures.
#include "logging/console_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "console_log_fixture.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "support/file_facts.hpp"
#include "support/process_runner.hpp"
#include "support/stdout_capture.hpp"
#include "support/text_match.hpp"

namespace halyx {
namespace {

using test::exists;
using test::modeOf;
using test::readFile;
using test::StdoutCapture;

// 2025-03-01 23:59:30 and 2025-03-02 00:00:30, UTC.
constexpr std::time_t lastMinuteOfMarchFirst = 1740873570;
// Sixty seconds after the constant above, which leaves room on the first of March for the offsets
// used below: plus 5 is 23:59:35 and plus 20 is 23:59:50.
constexpr std::time_t firstMinuteOfMarchSecond = 1740873630;

// A regular expression, so whatever is joined to it is read as a pattern too; that is why brackets
// are escaped in the expected texts. It accepts any date, so the day is checked through file names
// and lastConsoleLogDate instead.
const std::string& stamp = test::recordStamp;

// The base SetUp runs first and points the settings at a temporary directory. No TearDown is
// needed here, because the base one resets all settings and the UTF-8 flag.
class ConsoleLogTest : public test::ConsoleLogFixture {
protected:
    void SetUp() override {
        ConsoleLogFixture::SetUp();
        haveUTF8console = true;
        settings.logPerm = 0640;
        settings.logDirPerm = 0710;
    }
};

TEST_F(ConsoleLogTest, NoquietWritesStandardOutputWithPrefixesAndTheFileWithout) {
    StdoutCapture out;
    rotateConsoleLogAt(lastMinuteOfMarchFirst);
    // The std::string copy gives %s a terminated string and lives until the call returns.
    logf("%sTEARDOWN [abc123] bob@127.0.0.1:4000", std::string(yellowDotPrefix()).c_str());
    // Records are written by the logger's own thread, so output and file can be checked only after
    // a flush.
    flushLogger();
    EXPECT_TRUE(
        test::partialMatch(out.text(), stamp + " \xF0\x9F\x9F\xA1 TEARDOWN \\[abc123\\] bob@"));
    std::string file = readFile(dayFile("01"));
    // A full match, so it also proves that the yellow dot and its blank were taken out before the
    // file was written.
    EXPECT_TRUE(test::fullMatch(file, stamp + " TEARDOWN \\[abc123\\] bob@127.0.0.1:4000\n"))
        << file;
    EXPECT_EQ(modeOf(dayFile("01")), 0640u);
    EXPECT_EQ(modeOf(settings.logDir + "/2025/03/01"), 0710u);
    EXPECT_EQ(lastConsoleLogDate(), "2025-03-01");
}

TEST_F(ConsoleLogTest, QuietKeepsRecordsOffStandardOutputButShowsNotices) {
    askForQuietMode();
    StdoutCapture out;
    rotateConsoleLogAt(lastMinuteOfMarchFirst);
    logf("%sonly in the file", std::string(warnPrefix()).c_str());
    // A notice reaches standard output even in quiet mode, with its prefix, and the file as well,
    // without it. The text brings its own line end, and no second one is added.
    consoleNoticef("%sNo new connections will be accepted.\r\n",
                   std::string(skullPrefix()).c_str());
    flushLogger();
    std::string shown = out.text();
    // Matching the whole output shows that the warning logged above did not leak to it.
    EXPECT_TRUE(test::fullMatch(
        shown, stamp + " \xF0\x9F\x92\x80 No new connections will be accepted\\.\r\n"))
        << shown;
    std::string file = readFile(dayFile("01"));
    EXPECT_TRUE(test::fullMatch(file, stamp + " only in the file\n" + stamp +
                                          " No new connections will be accepted\\.\r\n"))
        << file;
}

TEST_F(ConsoleLogTest, SameDayAppends) {
    // The log directory is already there for this test, so rotation also has to accept an existing
    // one.
    ASSERT_EQ(::mkdir(settings.logDir.c_str(), 0700), 0);
    StdoutCapture out;
    rotateConsoleLogAt(lastMinuteOfMarchFirst);
    logText("first run");
    flushLogger();
    // Stands in for a restart: the open file and the remembered date are dropped, so the next
    // rotation opens the same path again and must not truncate it. The flush before it gets the
    // first record into the file.
    resetConsoleLogForTest();
    rotateConsoleLogAt(lastMinuteOfMarchFirst + 5);
    logText("second run");
    flushLogger();
    EXPECT_TRUE(
        test::fullMatch(readFile(dayFile("01")), stamp + " first run\n" + stamp + " second run\n"));
}

TEST_F(ConsoleLogTest, DateChangeRecordEndsTheOldFileWhichIsCompressed) {
    StdoutCapture out;
    rotateConsoleLogAt(lastMinuteOfMarchFirst);
    logText("before midnight");
    // The result tells whether a rotation was attempted: false while the day is the same, true
    // once it differs.
    EXPECT_FALSE(checkConsoleLogDate(lastMinuteOfMarchFirst + 20));
    EXPECT_TRUE(checkConsoleLogDate(firstMinuteOfMarchSecond));
    logText("after the switch");
    flushLogger();

    EXPECT_FALSE(exists(dayFile("01")));
    ASSERT_TRUE(exists(dayFile("01") + ".gz"));
    std::string old = gunzippedDayFile("01");
    // The date-change record has to be written before the switch and the compression, or it would
    // be missing from the old day's archive.
    EXPECT_TRUE(test::fullMatch(
        old, stamp + " before midnight\n" + stamp + " Date changed, rotating console log\\.\n"))
        << old;
    EXPECT_TRUE(test::fullMatch(readFile(dayFile("02")), stamp + " after the switch\n"));
    EXPECT_EQ(lastConsoleLogDate(), "2025-03-02");
    EXPECT_EQ(modeOf(dayFile("01") + ".gz"), 0640u);
}

TEST_F(ConsoleLogTest, NoCompressLeavesTheOldFile) {
    settings.noCompress = true;
    StdoutCapture out;
    rotateConsoleLogAt(lastMinuteOfMarchFirst);
    checkConsoleLogDate(firstMinuteOfMarchSecond);
    flushLogger();
    EXPECT_TRUE(exists(dayFile("01")));
    EXPECT_FALSE(exists(dayFile("01") + ".gz"));
}

TEST_F(ConsoleLogTest, FailedRotationDisablesThenARetryResumesWithoutQuiet) {
    askForQuietMode();
    // A plain file at the directory's path makes creating anything below it fail with ENOTDIR.
    test::writeFile(settings.logDir, "a file where the directory should be");
    StdoutCapture out;
    rotateConsoleLogAt(lastMinuteOfMarchFirst);
    logText("to standard output now");
    flushLogger();
    std::string shown = out.text();
    // Quiet mode would hide these lines, so the failure has to switch it off first; otherwise
    // records would go nowhere at all.
    EXPECT_TRUE(test::fullMatch(
        shown, stamp + " \xF0\x9F\x94\xA5 ERROR: Failed to create console log directory: .*" +
                   "Not a directory\r\n" + stamp +
                   " \xF0\x9F\x9A\xA8 Console logging disabled\\.\r\n" + stamp +
                   " to standard output now\n"))
        << shown;
    EXPECT_FALSE(settings.isConsoleLogQuiet);
    EXPECT_TRUE(settings.consoleLog.empty());
    EXPECT_FALSE(consoleLogOpen());
    // No date is remembered after a failure. That is what makes the next check differ from today
    // and try again, although the day has not changed.
    EXPECT_EQ(lastConsoleLogDate(), "");

    // The next look at the date tries again; once the directory can be made
    // the file is used, without quiet mode.
    ASSERT_EQ(::unlink(settings.logDir.c_str()), 0);
    EXPECT_TRUE(checkConsoleLogDate(lastMinuteOfMarchFirst + 20));
    logText("both again");
    flushLogger();
    EXPECT_TRUE(consoleLogOpen());
    // The quiet setting was cleared by the failure and does not come back, so the record shows up
    // here as well as in the file.
    EXPECT_NE(out.text().find(" both again\n"), std::string::npos);
    EXPECT_TRUE(test::fullMatch(readFile(dayFile("01")), stamp + " both again\n"))
        << readFile(dayFile("01"));
}

TEST_F(ConsoleLogTest, FailedOpenAtRolloverForgetsTheOldFileUncompressed) {
    StdoutCapture out;
    rotateConsoleLogAt(lastMinuteOfMarchFirst);
    logText("day one");
    // The next day's file cannot be opened: a directory stands in its place.
    ASSERT_EQ(::mkdir((settings.logDir + "/2025/03/02").c_str(), 0700), 0);
    // The parent directory comes from the mkdir above, which in turn relies on the first rotation
    // having made 2025/03. Opening a directory for writing then fails with EISDIR.
    ASSERT_EQ(::mkdir(dayFile("02").c_str(), 0700), 0);
    // True means that a switch was tried, not that it worked.
    EXPECT_TRUE(checkConsoleLogDate(firstMinuteOfMarchSecond));
    flushLogger();
    EXPECT_TRUE(test::partialMatch(out.text(), "ERROR: Failed to open new console log file: open " +
                                                   dayFile("02") + ": Is a directory\r\n"));
    EXPECT_TRUE(
        test::fullMatch(readFile(dayFile("01")),
                        stamp + " day one\n" + stamp + " Date changed, rotating console log\\.\n"));
    // Compression follows only a successful switch, so the old day's log stays readable as plain
    // text.
    EXPECT_FALSE(exists(dayFile("01") + ".gz"));
    // The date still names the last day whose file was opened, so it does not claim the second of
    // March.
    EXPECT_EQ(lastConsoleLogDate(), "2025-03-01");
}

TEST_F(ConsoleLogTest, VersionDestinationReachesStandardOutputInQuietMode) {
    askForQuietMode();
    StdoutCapture out;
    rotateConsoleLogAt(lastMinuteOfMarchFirst);
    // The record inside the callback goes to both places; the one after it goes to the file only,
    // which shows that quiet routing is back once the callback returns.
    withLogOnStandardOutput([] { logText("HALYX Proxy 0.1.0\r\n"); });
    logText("file only again");
    flushLogger();
    std::string shown = out.text();
    EXPECT_TRUE(test::fullMatch(shown, stamp + " HALYX Proxy 0\\.1\\.0\r\n")) << shown;
    EXPECT_TRUE(test::fullMatch(readFile(dayFile("01")), stamp + " HALYX Proxy 0\\.1\\.0\r\n" +
                                                             stamp + " file only again\n"));
}

}  // namespace
}  // namespace halyx
