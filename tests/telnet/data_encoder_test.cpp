#include "telnet/data_encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_writers.hpp"

namespace halyx {
namespace {

using test::bytes;
using test::visibleBytes;
using test::WriteRecorder;

TEST(DataEncoder, OneRead) {
    struct Case {
        const char* name;
        std::string typed;
        bool binary;
        std::string sent;
    } cases[] = {
        {"plain", "ls -l", false, "ls -l"},
        {"255 doubled", bytes({'a', 0xFF, 'b', 0xFF}), false,
         bytes({'a', 0xFF, 0xFF, 'b', 0xFF, 0xFF})},
        {"255 doubled in binary", bytes({0xFF}), true, bytes({0xFF, 0xFF})},
        {"lone CR", "\r", false, bytes({'\r', 0})},
        {"CR LF", "\r\n", false, "\r\n"},
        {"CR in the middle", "a\rb", false, bytes({'a', '\r', 0, 'b'})},
        {"CR CR LF", "\r\r\n", false, bytes({'\r', 0, '\r', '\n'})},
        {"CR then NUL", bytes({'\r', 0}), false, bytes({'\r', 0, 0})},
        {"CR then 255", bytes({'\r', 0xFF}), false, bytes({'\r', 0, 0xFF, 0xFF})},
        {"binary CR", "a\r", true, "a\r"},
        {"LF alone", "\n", false, "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visibleBytes(encodeTelnetRead(c.typed, c.binary)), visibleBytes(c.sent))
            << c.name;
    }
}

TEST(DataEncoder, ACrWaitsForTheNextPieceOfTheSameRead) {
    WriteRecorder recorder;
    ByteWriter host = recorder.writer("host");
    TelnetEncoder encoder;
    EXPECT_TRUE(writeTelnetData(encoder, "\r", host));
    EXPECT_TRUE(recorder.writes.empty());
    EXPECT_TRUE(writeTelnetData(encoder, "\n", host));
    EXPECT_TRUE(writeTelnetData(encoder, "x\r", host));
    EXPECT_TRUE(finishTelnetData(encoder, host));
    EXPECT_TRUE(finishTelnetData(encoder, host));  // nothing waits any more
    EXPECT_EQ(recorder.to("host"), (std::vector<std::string>{"\r\n", "x", bytes({'\r', 0})}));
}

TEST(DataEncoder, WriteFailureIsReturned) {
    TelnetEncoder encoder;
    Status written = writeTelnetData(encoder, "a", WriteRecorder::failing("broken pipe"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "broken pipe");
}

}  // namespace
}  // namespace halyx
