#include "logging/process_logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "logging/utf8.hpp"
#include "process/fake_clock.hpp"
#include "process/settings.hpp"
#include "support/process_runner.hpp"
#include "support/stdout_capture.hpp"
#include "support/text_match.hpp"

namespace halyx {
namespace {

const std::string stampPattern = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";

// Collects the records the logger hands to its destination.
struct RecordingDestination {
    std::shared_ptr<std::vector<std::string>> records =
        std::make_shared<std::vector<std::string>>();
    LogSink sink() const {
        return [records = records](std::string_view bytes) { records->emplace_back(bytes); };
    }
};

class ProcessLoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        setLogDestination(defaultLogDestination());
        flushLogger();
        settings.isConsoleLogQuiet = false;
    }
};

void setTimeZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

TEST_F(ProcessLoggerTest, RecordIsStampBlankTextAndOneLineFeed) {
    struct Case {
        const char* text;
        const char* tail;
    } cases[] = {
        {"plain", " plain\n"},
        {"ends in LF\n", " ends in LF\n"},
        {"ends in CR LF\r\n", " ends in CR LF\r\n"},
        {"two\n\n", " two\n\n"},
        {"", " \n"},
    };
    RecordingDestination recorded;
    setLogDestination({{recorded.sink()}});
    for (const Case& c : cases) {
        logText(c.text);
    }
    flushLogger();
    ASSERT_EQ(recorded.records->size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& record = (*recorded.records)[i];
        ASSERT_GE(record.size(), 19u);
        EXPECT_TRUE(test::fullMatch(record.substr(0, 19), stampPattern)) << record;
        EXPECT_EQ(record.substr(19), cases[i].tail) << cases[i].text;
    }
}

TEST_F(ProcessLoggerTest, FormattedRecordWithPrefixOperand) {
    RecordingDestination recorded;
    setLogDestination({{recorded.sink()}});
    haveUTF8console = false;
    logf("%sERROR: Invalid --compress-algo: %s", std::string(errorPrefix()).c_str(), "rar");
    haveUTF8console = true;
    logf("%sERROR: Invalid --compress-algo: %s", std::string(errorPrefix()).c_str(), "rar");
    haveUTF8console = false;
    flushLogger();
    ASSERT_EQ(recorded.records->size(), 2u);
    EXPECT_EQ((*recorded.records)[0].substr(19), " ERROR: Invalid --compress-algo: rar\n");
    EXPECT_EQ((*recorded.records)[1].substr(19), " \u274C ERROR: Invalid --compress-algo: rar\n");
}

TEST_F(ProcessLoggerTest, StampFormatAndTheUtcZone) {
    // 2025-03-05 09:04:05 UTC
    const std::time_t when = 1741165445;
    setTimeZone("UTC");
    EXPECT_EQ(formatStamp(when), "2025/03/05 09:04:05");
    EXPECT_EQ(formatStamp(0), "1970/01/01 00:00:00");
    // A zone five hours east of UTC, written the POSIX way.
    setTimeZone("XST-5");
    EXPECT_EQ(formatStamp(when), "2025/03/05 14:04:05");
    setTimeZone("XST+10");
    EXPECT_EQ(formatStamp(when), "2025/03/04 23:04:05");
    EXPECT_TRUE(test::fullMatch(nowStamp(), stampPattern));
    unsetenv("TZ");
    tzset();
}

TEST_F(ProcessLoggerTest, TheStampReadsTheProcessClocksWallTime) {
    setTimeZone("UTC");
    FakeClock clock(WallClock::from_time_t(1709251199));  // 2024-02-29 23:59:59 UTC
    EXPECT_EQ(nowStamp(), "2024/02/29 23:59:59");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(nowStamp(), "2024/03/01 00:00:00");
    unsetenv("TZ");
    tzset();
}

TEST_F(ProcessLoggerTest, DestinationSwapKeepsEachRecordWithItsDestination) {
    RecordingDestination first, second, both;
    setLogDestination({{first.sink()}});
    logText("one");
    setLogDestination({{second.sink(), both.sink()}});
    EXPECT_EQ(logDestination().sinks.size(), 2u);
    logText("two");
    setLogDestination({{first.sink()}});
    logText("three");
    flushLogger();
    ASSERT_EQ(first.records->size(), 2u);
    EXPECT_EQ((*first.records)[0].substr(20), "one\n");
    EXPECT_EQ((*first.records)[1].substr(20), "three\n");
    ASSERT_EQ(second.records->size(), 1u);
    EXPECT_EQ((*second.records)[0].substr(20), "two\n");
    EXPECT_EQ(*both.records, *second.records);
}

TEST_F(ProcessLoggerTest, RecordsAndStandardOutputKeepTheirOrder) {
    test::StdoutCapture capture;
    setLogDestination({{standardOutputSink()}});
    writeStdout("a\r\n");
    logText("b");
    writeStdout("c\r\n");
    std::string out = capture.text();
    ASSERT_EQ(out.size(), 3 + 20 + 2 + 3) << out;
    EXPECT_EQ(out.substr(0, 3), "a\r\n");
    EXPECT_EQ(out.substr(23), "b\nc\r\n");
}

TEST_F(ProcessLoggerTest, ConsoleLineGoesToStandardOutputOnly) {
    RecordingDestination recorded;
    setLogDestination({{recorded.sink()}});
    test::StdoutCapture capture;
    consoleLine("Session logging disabled.");
    consoleLine("already ends\r\n");
    consoleLine("No active connections.", true);
    std::string out = capture.text();
    const std::string shape =
        "(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) Session logging disabled\\.\r\n"
        "(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) already ends\r\n"
        "\r(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) No active connections\\.\r\n";
    EXPECT_TRUE(test::fullMatch(out, shape)) << out;
    EXPECT_TRUE(recorded.records->empty());
}

TEST_F(ProcessLoggerTest, ConsoleNoticeQuietAndNotQuiet) {
    // Quiet: the logger writes to the console log file alone, so the notice is
    // printed first as a console line.
    {
        RecordingDestination file;
        settings.isConsoleLogQuiet = true;
        setLogDestination({{file.sink()}});
        test::StdoutCapture capture;
        consoleNotice("Graceful shutdown started");
        std::string out = capture.text();
        ASSERT_EQ(file.records->size(), 1u);
        EXPECT_EQ((*file.records)[0].substr(19), " Graceful shutdown started\n");
        EXPECT_EQ(out.size(), 19u + 28u) << out;
        EXPECT_EQ(out.substr(19), " Graceful shutdown started\r\n");
    }
    // Not quiet: the logger writes to standard output and the file; the notice
    // is an ordinary record, once in each.
    {
        RecordingDestination file;
        settings.isConsoleLogQuiet = false;
        test::StdoutCapture capture;
        setLogDestination({{standardOutputSink(), file.sink()}});
        consoleNotice("Graceful shutdown started");
        std::string out = capture.text();
        ASSERT_EQ(file.records->size(), 1u);
        EXPECT_EQ(out, (*file.records)[0]);
    }
}

TEST_F(ProcessLoggerTest, ObserverSeesEveryRecordWhole) {
    std::vector<std::string> observed;
    setLogObserver([&](std::string_view record) { observed.emplace_back(record); });
    RecordingDestination recorded;
    setLogDestination({{recorded.sink()}});
    logf("%d-%s", 7, "x");
    test::StdoutCapture capture;
    consoleLine("not a record");
    (void)capture.text();
    setLogObserver(nullptr);
    logText("unobserved");
    flushLogger();
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].substr(19), " 7-x\n");
    EXPECT_EQ(recorded.records->size(), 2u);
}

TEST(ProcessLoggerExit, FatalWritesEveryRecordBeforeTheEnd) {
    test::ProcessOptions options;
    options.args = {"fatal"};
    options.env = {{"PROXY_FORCE_NO_UTF8", "1"}};
    test::ProcessResult result =
        test::runProcess(std::string(HALYX_TEST_TOOLS_DIR) + "/logging_probe", options);
    EXPECT_EQ(result.exitStatus, 1);
    std::vector<int> next(4, 0);
    size_t lines = 0;
    size_t start = 0;
    std::string last;
    const test::TextPattern record(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) record (\d+) \.{1000})");
    for (size_t end = result.err.find('\n'); end != std::string::npos;
         end = result.err.find('\n', start)) {
        last = result.err.substr(start, end - start);
        start = end + 1;
        ++lines;
        std::vector<std::string> parts;
        if (record.full(last, &parts)) {
            int thread = std::stoi(parts[1]);
            EXPECT_EQ(std::stoi(parts[2]), next[thread]) << "thread " << thread;
            next[thread] = std::stoi(parts[2]) + 1;
        }
    }
    EXPECT_EQ(start, result.err.size()) << "a record was cut short";
    EXPECT_EQ(lines, 2001u);
    EXPECT_EQ(next, (std::vector<int>{500, 500, 500, 500}));
    EXPECT_EQ(last.substr(19), " fatal end");
}

}  // namespace
}  // namespace halyx
