// The console's command table: the whole first field must match, letter case
// included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console_commands.hpp"
#include "console/report_commands.hpp"
#include "logging/process_logger.hpp"
#include "process/lifecycle.hpp"
#include "support/stdout_capture.hpp"

namespace halyx {
namespace {

TEST(ConsoleCommands, ReportsAnswerToTheirNamesOnly) {
    setLogDestination(LogDestination{});
    test::StdoutCapture out;  // the reports themselves are checked elsewhere
    for (const char* name : {"?", "h", "H", "c", "C", "cg", "cG", "Cg", "CG", "l", "L", "s", "S",
                             "v", "V", "xyzzy", "XYZZY"}) {
        EXPECT_TRUE(runReportCommand({name, "extra"})) << name;
    }
    for (const char* name : {"help", "hH", "cc", "cgx", "gc", "ls", "stats", "vv", "Xyzzy", "xyzzY",
                             "k", "q", "Q", "d", "r", ""}) {
        EXPECT_FALSE(runReportCommand({name})) << name;
    }
}

TEST(ConsoleCommands, ControlsAnswerToTheirNamesOnly) {
    setLogDestination(LogDestination{});
    test::StdoutCapture out;
    for (const char* name : {"d", "D"}) {
        uint32_t before = denyNewConnectionsMode.load();
        EXPECT_TRUE(runControlCommand({name})) << name;
        EXPECT_NE(denyNewConnectionsMode.load(), before) << name;
    }
    EXPECT_TRUE(runControlCommand({"k"}));
    EXPECT_TRUE(runControlCommand({"K", "nosuch"}));
    EXPECT_TRUE(runControlCommand({"r"}));
    EXPECT_TRUE(runControlCommand({"R"}));
    for (const char* name :
         {"dd", "deny", "kill", "kK", "qq", "quit", "QUIT", "rr", "reload", "s", "c", ""}) {
        EXPECT_FALSE(runControlCommand({name})) << name;
    }
    EXPECT_EQ(denyNewConnectionsMode.load(), 0u);
    EXPECT_EQ(gracefulShutdownMode.load(), 0u);
    std::string shown = out.text();
    EXPECT_NE(shown.find(" Error: Session ID or '*' required for 'k' command.\r\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(" Session ID 'nosuch' not found.\r\n"), std::string::npos) << shown;
    const std::string noLists = " Reload requested but no lists enabled.\r\n";
    size_t first = shown.find(noLists);
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_NE(shown.find(noLists, first + 1), std::string::npos) << "one for r, one for R";
}

}  // namespace
}  // namespace halyx
