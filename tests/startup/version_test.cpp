// The version report of this very build: the generated build facts, the
// libraries' own reports, and what printVersion writes where.
#include "startup/version.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "startup/build_info.hpp"
#include "support/process_runner.hpp"
#include "support/stdout_capture.hpp"
#include "support/text_match.hpp"

namespace halyx {
namespace {

// First line of a tool's --version output.
std::string firstLineOf(const std::string& program, const std::string& flag) {
    test::ProcessOptions options;
    options.args = {flag};
    test::ProcessResult result = test::runProcess(program, options);
    std::string text = result.out.empty() ? result.err : result.out;
    return text.substr(0, text.find('\n'));
}

TEST(VersionReport, LineDescribesThisBuild) {
    std::string line = versionLine();
    // Built from a git checkout, the line carries the commit; from a plain
    // source tree it does not.
    const std::string shape =
        R"(HALYX Proxy v\d+\.\d+\.\d+\S*( \(\d{4}-[A-Z][a-z]{2}-\d{2} g[0-9a-f]{7}\+?\))? )"
        R"(\[linux/(amd64|arm64|386|[a-z0-9_]+)\])";
    EXPECT_TRUE(test::fullMatch(line, shape)) << line;
    if (buildInfo.commitId[0] != '\0') {
        EXPECT_NE(line.find(std::string(" g") + std::string(buildInfo.commitId).substr(0, 7)),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(line.find('+') != std::string::npos, buildInfo.dirtyTree) << line;
}

TEST(VersionReport, TableListsEveryLinkedLibraryWithItsOwnVersion) {
    std::vector<row> rows = versionRows(currentVersionFacts());
    std::vector<std::string> names;
    for (const row& entry : rows) {
        names.push_back(entry.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "halyx-proxy", "libssh/libssh-mirror", "openssl/openssl", "madler/zlib",
                         "tukaani-project/xz", "facebook/zstd", "nongnu.org/lzip/lzlib",
                         ".../liblmdb", "yhirose/cpp-httplib", "troglobit/mdnsd",
                         "gperftools/gperftools", buildInfo.compilerName}));
    const std::string release = R"(v\d+(\.\d+)+\S*)";
    for (const row& entry : rows) {
        EXPECT_TRUE(test::fullMatch(entry.Version, release)) << entry.Name << " " << entry.Version;
    }
    // The compiler's own version text from its first digit on ("Debian Clang
    // 14.0.6" is v14.0.6; g++ gives the number alone).
    std::string compilerVersion = __VERSION__;
    EXPECT_EQ(rows.back().Version,
              "v" + compilerVersion.substr(compilerVersion.find_first_of("0123456789")));

    // The command-line tools of the same libraries report the same versions.
    auto versionOf = [&](const std::string& name) {
        for (const row& entry : rows) {
            if (entry.Name == name) {
                return entry.Version.substr(1);
            }
        }
        return std::string();
    };
    if (access("/usr/bin/openssl", X_OK) == 0) {
        EXPECT_NE(firstLineOf("/usr/bin/openssl", "version").find(versionOf("openssl/openssl")),
                  std::string::npos);
    }
    EXPECT_NE(firstLineOf("/usr/bin/xz", "--version").find(versionOf("tukaani-project/xz")),
              std::string::npos);
    EXPECT_NE(firstLineOf("/usr/bin/zstd", "--version").find(versionOf("facebook/zstd")),
              std::string::npos);
}

TEST(VersionReport, FullFormPrintsLineTableAndBlankLines) {
    haveUTF8console = false;
    test::StdoutCapture capture;
    printVersion(false, true);
    EXPECT_EQ(capture.text(), versionLine() + "\r\n\r\n" + versionTableText() + "\r\n");
}

TEST(VersionReport, ShortFormPrintsTheLineOnly) {
    test::StdoutCapture capture;
    printVersion(true, true);
    EXPECT_EQ(capture.text(), versionLine() + "\r\n");
}

TEST(VersionReport, WithoutShowVersionTheLineIsLogged) {
    settings.showVersion = false;
    std::vector<std::string> records;
    setLogObserver([&](std::string_view record) { records.emplace_back(record); });
    test::StdoutCapture capture;
    printVersion(false);
    EXPECT_EQ(capture.text(), "");
    setLogObserver(nullptr);
    ASSERT_EQ(records.size(), 1u);
    // The record is the stamp, a blank and the line with its own CR LF; no
    // second line feed.
    EXPECT_EQ(records[0].substr(20), versionLine() + "\r\n");
}

TEST(VersionReport, ShowVersionSettingPrintsTheFullForm) {
    settings.showVersion = true;
    test::StdoutCapture capture;
    printVersion(false);
    settings.showVersion = false;
    EXPECT_EQ(capture.text(), versionLine() + "\r\n\r\n" + versionTableText() + "\r\n");
}

TEST(VersionReport, TableHeaderFollowsTheConsole) {
    haveUTF8console = true;
    std::string withUtf8 = versionTableText();
    haveUTF8console = false;
    std::string without = versionTableText();
    EXPECT_NE(withUtf8.find("| \U0001F4E6 Component "), std::string::npos);
    EXPECT_NE(without.find("| Component "), std::string::npos);
    EXPECT_EQ(without.find("\U0001F4E6"), std::string::npos);
    test::StdoutCapture capture;
    printVersionTable();
    EXPECT_EQ(capture.text(), without);
}

}  // namespace
}  // namespace halyx
