#include "startup/log_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/file_facts.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using test::modeOf;

TEST(CleanPath, RemovesRedundantElementsLexically) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"a/./b/.", "a/b"},
        {"a/b/../c", "a/c"},
        {"/../x", "/x"},
        {"../../x", "../../x"},
        {"a/../..", ".."},
        {"a/..", "."},
        {"/a/b/../../..", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    }
}

TEST(PrepareSessionLogDirectory, MakesTheDirectoryAndItsNewParentsWithExactlyItsPermission) {
    test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    struct Case {
        mode_t umask;
        uint32_t perm;
    } cases[] = {{077, 0750}, {022, 0777}, {0, 0700}};
    for (const Case& c : cases) {
        std::string base = dir.file("u" + std::to_string(c.umask) + "p" + std::to_string(c.perm));
        Settings s;
        s.logDir = base + "/a/b";
        s.logDirPerm = c.perm;
        mode_t saved = umask(c.umask);
        prepareSessionLogDirectory(s);
        umask(saved);
        EXPECT_FALSE(s.noLog);
        for (const std::string& made : {base, base + "/a", base + "/a/b"}) {
            EXPECT_EQ(modeOf(made), c.perm) << made << " under umask " << c.umask;
        }
    }
    EXPECT_EQ(modeOf(dir.path()), 0711u) << "a directory that was there keeps its bits";
}

TEST(FinalLogDirectory, ResolvesLinksMakesAbsoluteTrimsAndCleans) {
    test::TempDir dir;
    std::string real = std::filesystem::canonical(dir.path()).string();
    std::filesystem::create_directory(real + "/target");
    std::filesystem::create_directory_symlink(real + "/target", real + "/link");
    EXPECT_EQ(finalLogDirectory(real + "/link"), real + "/target");
    EXPECT_EQ(finalLogDirectory(real + "//missing/./x/../y \t"), real + "/missing/y");

    std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(finalLogDirectory("no-such-dir-here/sub/"), cwd + "/no-such-dir-here/sub");
}

TEST(PrepareSessionLogDirectory, TurnsSessionLoggingOffWhenTheDirectoryCannotBeMade) {
    test::TempDir dir;
    test::writeFile(dir.file("plain"), "x");
    Settings s;
    s.logDir = dir.file("plain/log");
    prepareSessionLogDirectory(s);
    EXPECT_TRUE(s.noLog);
    EXPECT_EQ(s.logDir, std::filesystem::canonical(dir.path()).string() + "/plain/log");

    Settings fine;
    fine.logDir = dir.file("logs/sessions") + "/";
    prepareSessionLogDirectory(fine);
    EXPECT_FALSE(fine.noLog);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("logs/sessions")));
    EXPECT_EQ(fine.logDir, std::filesystem::canonical(dir.file("logs/sessions")).string());
}

TEST(PrepareSessionLogDirectory, LeavesEverythingAloneWithoutSessionOrConsoleLogs) {
    test::TempDir dir;
    Settings s;
    s.noLog = true;
    s.logDir = dir.file("never");
    prepareSessionLogDirectory(s);
    EXPECT_EQ(s.logDir, dir.file("never"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("never")));

    Settings forConsoleLog;
    forConsoleLog.noLog = true;
    forConsoleLog.consoleLog = "quiet";
    forConsoleLog.logDir = dir.file("console");
    prepareSessionLogDirectory(forConsoleLog);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("console")));
}

}  // namespace
}  // namespace halyx
