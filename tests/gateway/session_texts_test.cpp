#include "gateway/session/session_texts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/settings.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

TEST(NormalizeLineEnds, CrLfAndLfBecomeCrLfLoneCrStays) {
    EXPECT_EQ(normalizeLineEnds("a\nb\r\nc"), "a\r\nb\r\nc");
    EXPECT_EQ(normalizeLineEnds("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
    EXPECT_EQ(normalizeLineEnds("x\ry"), "x\ry");
    EXPECT_EQ(normalizeLineEnds("\r\r\n"), "\r\r\n");
    EXPECT_EQ(normalizeLineEnds(""), "");
}

TEST(SanitizeNonAscii, ReplacesEachNonAsciiCharacterAndBrokenByteWithOneQuestionMark) {
    settings.noSanitize = false;
    EXPECT_EQ(sanitizeNonASCII("dial tcp: caf\xc3\xa9 \xf0\x9f\x94\xa5!"), "dial tcp: caf? ?!");
    EXPECT_EQ(sanitizeNonASCII("bad \xff\xfe byte"), "bad ?? byte");
    settings.noSanitize = true;
    EXPECT_EQ(sanitizeNonASCII("caf\xc3\xa9"), "caf\xc3\xa9");
    settings.noSanitize = false;
}

class FileContent : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = getcwd(buffer_, sizeof buffer_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_.c_str()), 0); }
    test::TempDir dir_;
    char buffer_[4096];
    std::string previous_;
};

TEST_F(FileContent, PerUserFileFirstThenTheBaseFile) {
    test::writeFile("block.txt", "everyone");
    test::writeFile("block-alice.txt", "just alice");
    EXPECT_EQ(getFileContent("block.txt", "alice").value(), "just alice");
    EXPECT_EQ(getFileContent("block.txt", "bob").value(), "everyone");
}

TEST_F(FileContent, UserNamesWithPathPartsNeverSelectAPerUserFile) {
    test::writeFile("issue.txt", "base");
    test::writeFile("issue-..txt", "dots");
    ASSERT_EQ(mkdir("issue-x", 0700), 0);
    test::writeFile("issue-x/y.txt", "nested");
    EXPECT_EQ(getFileContent("issue.txt", ".").value(), "dots") << "a lone dot is harmless";
    EXPECT_EQ(getFileContent("issue.txt", "..").value(), "base");
    EXPECT_EQ(getFileContent("issue.txt", "x/y").value(), "base");
    EXPECT_EQ(getFileContent("issue.txt", "x\\y").value(), "base");
}

TEST_F(FileContent, MissingFilesAreAWrappedError) {
    Result<std::string> missing = getFileContent("deny.txt", "alice");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message.rfind("failed to read file: ", 0), 0u)
        << missing.error().message;
}

}  // namespace
}  // namespace halyx
