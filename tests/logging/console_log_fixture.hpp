// A console log under a temporary log directory, in UTC, with the logger's
// destination and the settings put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "logging/console_log.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "support/process_runner.hpp"

namespace halyx::test {

// Record lines begin with this.
inline const std::string recordStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";

class ConsoleLogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        settings.logDir = dir.path() + "/log";
        settings.consoleLog = "noquiet";
        settings.isConsoleLogQuiet = false;
        settings.compressAlgo = "gzip";
    }
    void TearDown() override {
        setLogDestination(defaultLogDestination());
        flushLogger();
        resetConsoleLogForTest();
        haveUTF8console = false;
        settings = Settings();
    }

    static void askForQuietMode() {
        settings.consoleLog = "quiet";
        settings.isConsoleLogQuiet = true;
    }

    // The console log of a day of March 2025.
    std::string dayFile(const char* day) const {
        return settings.logDir + "/2025/03/" + day + "/console.log";
    }

    // What the day's console log, compressed at the date change, holds.
    std::string gunzippedDayFile(const char* day) const {
        ProcessOptions gunzip;
        gunzip.args = {"-dc", dayFile(day) + ".gz"};
        ProcessResult result = runProcess("/usr/bin/gzip", gunzip);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return result.out;
    }

    TempDir dir;
};

}  // namespace halyx::test
