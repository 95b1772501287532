#include "startup/version_report.hpp"

#include <gtest/gtest.h>

#include "common/utf8_decode.hpp"

namespace halyx {
namespace {

constexpr const char* sha = "1a2b3c4d5e6f708192a3b4c5d6e7f80918273645";

VersionFacts sampleFacts() {
    VersionFacts facts;
    facts.mainModule = {"halyx-proxy", "v2.3.4", false};
    facts.commitTime = "2025-03-05T10:20:30Z";
    facts.commitId = sha;
    facts.compilerName = "g++ (GNU)";
    facts.compilerVersion = "12.2.0";
    facts.osName = "linux";
    facts.archName = "amd64";
    return facts;
}

TEST(VersionLine, RulesForEachShapeOfFacts) {
    struct Case {
        const char* what;
        void (*change)(VersionFacts&);
        const char* want;
    } cases[] = {
        {"clean tagged build", [](VersionFacts&) {},
         "HALYX Proxy v2.3.4 (2025-Mar-05 g1a2b3c4) [linux/amd64]"},
        {"no commit facts",
         [](VersionFacts& f) {
             f.commitTime.clear();
             f.commitId.clear();
         },
         "HALYX Proxy v2.3.4 [linux/amd64]"},
        {"commit time without identifier", [](VersionFacts& f) { f.commitId.clear(); },
         "HALYX Proxy v2.3.4 [linux/amd64]"},
        {"identifier without commit time", [](VersionFacts& f) { f.commitTime.clear(); },
         "HALYX Proxy v2.3.4 [linux/amd64]"},
        {"identifier that is no SHA", [](VersionFacts& f) { f.commitId = "deadbeef"; },
         "HALYX Proxy v2.3.4 (2025-Mar-05 gdeadbeef) [linux/amd64]"},
        {"upper-case SHA is shown whole",
         [](VersionFacts& f) { f.commitId = "1A2B3C4D5E6F708192A3B4C5D6E7F80918273645"; },
         "HALYX Proxy v2.3.4 (2025-Mar-05 g1A2B3C4D5E6F708192A3B4C5D6E7F80918273645) "
         "[linux/amd64]"},
        {"dirty tree",
         [](VersionFacts& f) {
             f.dirtyTree = true;
             f.mainModule.version = "v2.3.4-2-g1a2b3c4+dirty";
         },
         "HALYX Proxy v2.3.4* (2025-Mar-05 g1a2b3c4+) [linux/amd64]"},
        {"unparsable commit time gives today's date",
         [](VersionFacts& f) { f.commitTime = "yesterday"; },
         "HALYX Proxy v2.3.4 (2031-Dec-24 g1a2b3c4) [linux/amd64]"},
        {"date as written in its own offset",
         [](VersionFacts& f) { f.commitTime = "2025-03-05T23:30:00-05:00"; },
         "HALYX Proxy v2.3.4 (2025-Mar-05 g1a2b3c4) [linux/amd64]"},
        {"no version",
         [](VersionFacts& f) {
             f.mainModule.version.clear();
             f.commitId.clear();
         },
         "HALYX Proxy [linux/amd64]"},
        {"untagged build is cut at the first dash",
         [](VersionFacts& f) { f.mainModule.version = "v0.1.0-14-gabcdef1"; },
         "HALYX Proxy v0.1.0 (2025-Mar-05 g1a2b3c4) [linux/amd64]"},
        {"other system",
         [](VersionFacts& f) {
             f.osName = "windows";
             f.archName = "arm64";
         },
         "HALYX Proxy v2.3.4 (2025-Mar-05 g1a2b3c4) [windows/arm64]"},
    };
    for (const Case& c : cases) {
        VersionFacts facts = sampleFacts();
        c.change(facts);
        EXPECT_EQ(formatVersionLine(facts, "2031-Dec-24"), c.want) << c.what;
    }
}

TEST(VersionLine, Rfc3339Dates) {
    struct Case {
        const char* text;
        bool valid;
        CalendarDate date;
    } cases[] = {
        {"2025-03-05T10:20:30Z", true, {2025, 3, 5}},
        {"2026-12-21T09:19:01+00:00", true, {2026, 12, 21}},
        {"2024-02-29T00:00:00.123456789+05:30", true, {2024, 2, 29}},
        {"2016-12-31t23:59:60z", true, {2016, 12, 31}},
        {"2023-02-29T00:00:00Z", false, {}},
        {"2025-13-01T00:00:00Z", false, {}},
        {"2025-04-31T00:00:00Z", false, {}},
        {"2025-03-05", false, {}},
        {"2025-03-05 10:20:30Z", false, {}},
        {"2025-03-05T10:20:30", false, {}},
        {"2025-03-05T24:00:00Z", false, {}},
        {"2025-03-05T10:20:30.Z", false, {}},
        {"2025-03-05T10:20:30+0100", false, {}},
        {"2025-03-05T10:20:30Z junk", false, {}},
        {"25-03-05T10:20:30Z", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        std::optional<CalendarDate> date = parseRfc3339Date(c.text);
        ASSERT_EQ(date.has_value(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(formatDisplayDate(*date), formatDisplayDate(c.date)) << c.text;
        }
    }
    EXPECT_EQ(formatDisplayDate({2025, 1, 9}), "2025-Jan-09");
    EXPECT_EQ(formatDisplayDate({2024, 12, 31}), "2024-Dec-31");
}

TEST(VersionLine, GitShaIsFortyLowerCaseHexDigits) {
    EXPECT_TRUE(isGitSHA(sha));
    EXPECT_FALSE(isGitSHA(std::string(sha).substr(0, 39)));
    EXPECT_FALSE(isGitSHA(std::string(sha) + "0"));
    EXPECT_FALSE(isGitSHA("1a2b3c4d5e6f708192a3b4c5d6e7f8091827364g"));
    EXPECT_FALSE(isGitSHA("1A2B3C4D5E6F708192A3B4C5D6E7F80918273645"));
}

TEST(ModuleVersion, TrimDirtyMarkAndReplacements) {
    struct Case {
        ModuleFacts module;
        const char* want;
    } cases[] = {
        {{"m", "v1.2.3", false}, "v1.2.3"},
        {{"m", "v1.2.3-4-gabcdef1", false}, "v1.2.3"},
        {{"m", "v1.2.3-4-gabcdef1+dirty", false}, "v1.2.3*"},
        // The marker stays when there is no dash to cut at; the star follows it.
        {{"m", "v1.2.3+dirty", false}, "v1.2.3+dirty*"},
        // A released component keeps its pre-release text.
        {{"m", "v1.2.3-rc.1", true}, "v1.2.3-rc.1"},
        {{"m", "v1.2.3-rc.1+dirty", true}, "v1.2.3-rc.1+dirty*"},
        {{"m", "", false}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moduleVersion(c.module), c.want) << c.module.version;
    }
}

TEST(ModuleVersion, ReplacementsApplyInOrderToEveryOccurrence) {
    std::vector<TextReplacement> table = {{"ab", "x"}, {"xx", "Y"}, {"", "never"}};
    EXPECT_EQ(applyReplacements("abab-ab", table), "Y-x");
    EXPECT_EQ(applyReplacements("", table), "");
    EXPECT_EQ(applyReplacements("v0.0.0-20250305-1a2b3c4d5e6f",
                                {{"v0.0.0-20250305-1a2b3c4d5e6f", "v0.1* (2025-Mar-05 g1a2b3c4)"}}),
              "v0.1* (2025-Mar-05 g1a2b3c4)");
}

TEST(ModuleVersion, OurComponentNamesAreShortened) {
    EXPECT_EQ(sanitizeName("github.com/openssl/openssl"), "openssl/openssl");
    EXPECT_EQ(sanitizeName("gitlab.com/libssh/libssh-mirror"), "libssh/libssh-mirror");
    EXPECT_EQ(sanitizeName("git.openldap.org/openldap/openldap/libraries/liblmdb"), ".../liblmdb");
    EXPECT_EQ(sanitizeName("nongnu.org/lzip/lzlib"), "nongnu.org/lzip/lzlib");
}

TEST(VersionTable, CompilerVersionFromFirstDigit) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"12.2.0", "v12.2.0"},
        {"Debian Clang 14.0.6", "v14.0.6"},
        {"13.0.1 20230101 (experimental)", "v13.0.1"},
        {"go1.22.1 X:boringcrypto", "v1.22.1"},
        {"12.2.0+dirty", "v12.2.0+dirty*"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compilerDisplayVersion(c.in), c.want) << c.in;
    }
}

TEST(VersionTable, RowsInBuildOrderThenCompiler) {
    VersionFacts facts = sampleFacts();
    facts.mainModule.version = "v2.3.4-1-g1a2b3c4+dirty";
    facts.components = {{"github.com/madler/zlib", "v1.2.13", true},
                        {"github.com/x/pre", "v0.9.0-beta.2", true}};
    std::vector<row> rows = versionRows(facts);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].Name, "halyx-proxy");
    EXPECT_EQ(rows[0].Version, "v2.3.4*");
    EXPECT_EQ(rows[1].Name, "madler/zlib");
    EXPECT_EQ(rows[1].Version, "v1.2.13");
    EXPECT_EQ(rows[2].Name, "x/pre");
    EXPECT_EQ(rows[2].Version, "v0.9.0-beta.2");
    EXPECT_EQ(rows[3].Name, "g++ (GNU)");
    EXPECT_EQ(rows[3].Version, "v12.2.0");
}

TEST(VersionTable, ExactTextWithoutUtf8) {
    std::vector<row> rows = {
        {"halyx-proxy", "v0.1.0"}, {"madler/zlib", "v1.2.13"}, {"g++ (GNU)", "v12.2.0"}};
    std::string border = "+=============+=========+\r\n";
    std::string want = border + "| Component   | Version |\r\n" + border +
                       "| halyx-proxy | v0.1.0  |\r\n" + "| madler/zlib | v1.2.13 |\r\n" +
                       "| g++ (GNU)   | v12.2.0 |\r\n" + border;
    EXPECT_EQ(formatVersionTable(rows, false), want);
}

TEST(VersionTable, Utf8HeaderLinesUpOnScreen) {
    std::vector<row> rows = {{"halyx-proxy", "v0.1.0"},
                             {"tukaani-project/xz", "v5.4.1"},
                             {"g++ (GNU)", "v12.2.0-very-long"}};
    std::string table = formatVersionTable(rows, true);
    std::string border = "+====================+===================+\r\n";
    std::string want = border + "| \U0001F4E6 Component       | Version           |\r\n" + border +
                       "| halyx-proxy        | v0.1.0            |\r\n" +
                       "| tukaani-project/xz | v5.4.1            |\r\n" +
                       "| g++ (GNU)          | v12.2.0-very-long |\r\n" + border;
    EXPECT_EQ(table, want);

    // On screen the package character takes two columns: every line is as wide
    // as the border.
    size_t start = 0;
    for (size_t end = table.find("\r\n"); end != std::string::npos;
         end = table.find("\r\n", start)) {
        std::string line = table.substr(start, end - start);
        size_t columns = countCodePoints(line) + (line.find("\U0001F4E6") != std::string::npos);
        EXPECT_EQ(columns, border.size() - 2) << line;
        start = end + 2;
    }
}

TEST(VersionTable, WidthsCountCodePoints) {
    std::vector<row> rows = {{"caf\xc3\xa9/lib", "v1"}};
    std::string table = formatVersionTable(rows, false);
    EXPECT_EQ(table,
              "+===========+=========+\r\n| Component | Version |\r\n"
              "+===========+=========+\r\n| caf\xc3\xa9/lib  | v1      |\r\n"
              "+===========+=========+\r\n");
}

}  // namespace
}  // namespace halyx
