/*
 * Checks the removal of prefix characters from log text at three depths: the plain string
 * function, the writer that strips before passing bytes on, and the logger with such a writer as
 * its destination. Text flows through the stripper to a file descriptor or a callback, and the
 * tests read back what arrived. The writer reports the count of bytes delivered and puts its own
 * words in front of an error from below.
 */
#include "logging/emoji_stripper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

constexpr const char* fire = "\U0001F525";

// A stripped character takes at most one following blank with it: two blanks leave one, and a
// blank in front stays, as in "end ". The torch, U+1F526, sits between two members of the set, so
// a test by range would wrongly remove it. The three-byte case is the fire character cut short,
// and each of its bytes is replaced separately.
TEST(StripEmoji, PrefixCharactersAndTheirBlank) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {std::string(fire) + " word", "word"},
        {std::string(fire) + "word", "word"},
        {std::string(fire) + "  two blanks", " two blanks"},
        {"2025/03/05 10:20:30 " + std::string(fire) + " Error", "2025/03/05 10:20:30 Error"},
        {std::string(fire) + std::string(fire) + " x", "x"},
        {"end " + std::string(fire), "end "},
        {"\u274C ERROR", "ERROR"},
        {"\U0001F4CB clipboard", "clipboard"},
        // Not in the strip set: the package character heads the version table.
        {"\U0001F4E6 Component", "\U0001F4E6 Component"},
        {"\U0001F526 torch", "\U0001F526 torch"},
        {"plain text\r\n", "plain text\r\n"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // Bytes that are not UTF-8 become U+FFFD, one for each.
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xF0\x9F\x94", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripEmoji(c.in), c.want) << c.in;
    }
}

TEST(StripEmoji, StripSetIsExactlyTheTwentyCharacters) {
    const char32_t stripSet[] = {0x274C,  0x1F30D, 0x1F41B, 0x1F44B, 0x1F44D, 0x1F480, 0x1F49A,
                                 0x1F4A5, 0x1F4CB, 0x1F4E1, 0x1F511, 0x1F514, 0x1F525, 0x1F527,
                                 0x1F534, 0x1F535, 0x1F6A8, 0x1F7E1, 0x1F7E2, 0x1F95A};
    for (char32_t cp : stripSet) {
        EXPECT_TRUE(isEmojiRune(cp)) << std::hex << static_cast<uint32_t>(cp);
    }
    // The loop above shows that the listed characters are members; this count shows that there are
    // no others below 0x20000, a bound beyond the highest one listed, 0x1F95A.
    int count = 0;
    for (char32_t cp = 0; cp < 0x20000; ++cp) {
        count += isEmojiRune(cp) ? 1 : 0;
    }
    EXPECT_EQ(count, 20);
}

TEST(EmojiStripperWriter, WritesStrippedBytesToAFile) {
    test::TempDir dir;
    int fd = open(dir.file("console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    emojiStripperWriter stripper{fdCountingWriter(fd)};
    Result<size_t> written =
        writeStripped(stripper, "2025/03/05 10:20:30 " + std::string(fire) + " Disk full\n");
    // Closed before the assertion, which would leave the test at once on failure and keep the
    // descriptor open.
    close(fd);
    ASSERT_TRUE(written.ok()) << written.error().message;
    // The stamp and its blank are 20 bytes and "Disk full\n" is 10. The input had 35, since the
    // fire character takes four bytes and its blank one.
    EXPECT_EQ(written.value(), 30u);  // what reached the file, not what came in
    EXPECT_EQ(test::readFile(dir.file("console.log")), "2025/03/05 10:20:30 Disk full\n");
}

TEST(EmojiStripperWriter, FailureWrapsTheWritersError) {
    // A descriptor opened read-only makes write() fail with EBADF, whatever the device behind it.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    emojiStripperWriter stripper{fdCountingWriter(fd)};
    Result<size_t> written = writeStripped(stripper, "x");
    close(fd);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message,
              "failed to write stripped content: write: Bad file descriptor");

    // The same wrapping with an error that does not come from a system call, so the text in front
    // cannot depend on errno.
    emojiStripperWriter failing{
        [](std::string_view) -> Result<size_t> { return makeError("disk on fire"); }};
    written = writeStripped(failing, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "failed to write stripped content: disk on fire");
}

TEST(EmojiStripperWriter, AsLoggerDestinationKeepsPrefixesOffTheFile) {
    test::TempDir dir;
    int fd = open(dir.file("console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Without this the prefix functions would add nothing, and the test would pass with no
    // stripping done.
    haveUTF8console = true;
    setLogDestination({{emojiStrippingSink({fdCountingWriter(fd)})}});
    logf("%sError closing file: %s", std::string(warnPrefix()).c_str(), "EIO");
    logf("%s[%s] plain", std::string(greenDotPrefix()).c_str(), "abc123");
    flushLogger();
    setLogDestination(defaultLogDestination());
    // The second flush follows the change of destination, so the logger has finished with the old
    // sink before its descriptor is closed.
    flushLogger();
    close(fd);
    std::string content = test::readFile(dir.file("console.log"));
    // Each record starts with a 20-byte stamp, blank included. The first text is 24 bytes long, so
    // the second begins at 20 + 24 + 20 = 64; the size is asserted first because substr throws
    // when the start lies past the end.
    ASSERT_EQ(content.size(),
              2 * 20 + std::string("Error closing file: EIO\n[abc123] plain\n").size())
        << content;
    EXPECT_EQ(content.substr(20, 24), "Error closing file: EIO\n");
    EXPECT_EQ(content.substr(64), "[abc123] plain\n");
}

}  // namespace
}  // namespace halyx
