#include "startup/log_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/process_runner.hpp"

namespace halyx {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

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

TEST(MakeDirectoryAll, CreatesEveryMissingParentWithThePermission) {
    test::TempDir dir;
    mode_t oldMask = umask(022);
    std::string deep = dir.file("a/b/c");
    Status made = makeDirectoryAll(deep, 0750);
    Status again = makeDirectoryAll(deep + "/", 0700);
    Status wide = makeDirectoryAll(dir.file("w"), 0777);
    umask(oldMask);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_TRUE(again.ok()) << "an existing directory is fine";
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(modeOf(dir.file("a")), 0750u);
    EXPECT_EQ(modeOf(deep), 0750u);
    EXPECT_EQ(modeOf(dir.file("w")), 0755u) << "the umask still applies";
}

TEST(MakeDirectoryAll, FailsWhenAFileIsInTheWay) {
    test::TempDir dir;
    test::writeFile(dir.file("plain"), "x");
    Status onFile = makeDirectoryAll(dir.file("plain"), 0750);
    ASSERT_FALSE(onFile.ok());
    EXPECT_EQ(onFile.error().message, "mkdir " + dir.file("plain") + ": Not a directory");
    Status below = makeDirectoryAll(dir.file("plain/log"), 0750);
    ASSERT_FALSE(below.ok());
    // the message names the file that is in the way
    EXPECT_EQ(below.error().message, "mkdir " + dir.file("plain") + ": Not a directory");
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
