// Reading libssh 0.10's log line of a channel request, and where the client's
// break requests fall in its input.
#include "gateway/ssh/request_name_capture.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gateway/ssh/session_channel.hpp"

namespace halyx {
namespace {

using namespace std::string_literals;

constexpr char announce[] = "ssh_message_handle_channel_request: Received a ";
const std::string shortLine = announce + " channel_request for channel (1:2) (want_reply=1)"s;

// An announcement of size bytes, its name padded with b.
std::string lineOfLength(size_t size) {
    std::string line = shortLine;
    line.insert(sizeof announce - 1, size - shortLine.size(), 'b');
    return line;
}

TEST(ChannelRequestLine, NamesTheRequestAndItsChannelOrNothing) {
    struct Case {
        std::string line;
        bool read;
        std::string name = "";
        int local = 0, remote = 0;
        bool wantReply = false;
    } cases[] = {
        {announce + "break channel_request for channel (43:0) (want_reply=0)"s, true, "break", 43,
         0, false},
        {announce + "winadj@putty.projects.tartarus.org channel_request for channel (44:256) "
                    "(want_reply=1)"s,
         true, "winadj@putty.projects.tartarus.org", 44, 256, true},
        // The client's name may hold libssh's own words: what follows the last
        // of them is libssh's.
        {announce + "x channel_request for channel (1:2) (want_reply=1) channel_request for "
                    "channel (43:7) (want_reply=0)"s,
         true, "x channel_request for channel (1:2) (want_reply=1)", 43, 7, false},
        {announce + " channel_request for channel (43:0) (want_reply=1)"s, true, "", 43, 0, true},
        // A line cut at libssh's limit, another function's line, other text.
        {announce + std::string(1000, 'b') + " channel_request for channel (43:"s, false},
        // A line of libssh's full length may have been cut inside the client's
        // name, right after words of the name that read like libssh's; a line
        // one byte shorter was not cut.
        {lineOfLength(libsshLogLineLimit), false},
        {lineOfLength(libsshLogLineLimit - 1), true,
         std::string(libsshLogLineLimit - 1 - shortLine.size(), 'b'), 1, 2, true},
        {"ssh_packet_process: Dispatching handler for packet type 98", false},
        {"channel_rcv_request: Received a break channel_request for channel (43:0) "
         "(want_reply=0)",
         false},
        {announce + "break channel_request for channel (43:0) (want_reply=0) "s, false},
        {announce + "break channel_request for channel (x:0) (want_reply=0)"s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<CapturedChannelRequest> request = parseChannelRequestLine(c.line);
        ASSERT_EQ(request.has_value(), c.read);
        if (c.read) {
            EXPECT_EQ(request->name, c.name);
            EXPECT_EQ(request->localChannel, c.local);
            EXPECT_EQ(request->remoteChannel, c.remote);
            EXPECT_EQ(request->wantReply, c.wantReply);
        }
    }
}

TEST(ChannelRequestCapture, NothingIsHeldBeforeLibsshSpeaks) {
    captureChannelRequestNames();
    EXPECT_FALSE(takeCapturedChannelRequest().has_value());
    EXPECT_GE(captureSwitchFd(), 0);
}

class ChannelBreaks : public ::testing::Test {
protected:
    void SetUp() override { channel.sessionStarted = true; }

    void send(const std::string& bytes) {
        EXPECT_EQ(channel.onData(bytes.data(), static_cast<uint32_t>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }

    SessionChannel channel{std::weak_ptr<SshLink>(), false};
};

TEST_F(ChannelBreaks, EachBreakFollowsTheBytesSentBeforeIt) {
    send("abc");
    ASSERT_TRUE(channel.onBreakRequest());
    ASSERT_TRUE(channel.onBreakRequest());
    send("de");
    EXPECT_FALSE(channel.takeBreak());
    EXPECT_EQ(channel.takeInput(), "abc");
    EXPECT_EQ(channel.takeInput(), "");
    EXPECT_TRUE(channel.takeBreak());
    EXPECT_TRUE(channel.takeBreak());
    EXPECT_FALSE(channel.takeBreak());
    EXPECT_EQ(channel.takeInput(), "de");
}

// While the input is paused libssh keeps the client's bytes; a break that
// arrives meanwhile still comes after them.
TEST_F(ChannelBreaks, ABreakFollowsTheBytesLibsshKeepsWhileInputIsPaused) {
    send("ab");
    channel.setInputPaused(true);
    EXPECT_EQ(channel.onData("cd", 2), 0);
    ASSERT_TRUE(channel.onBreakRequest());
    EXPECT_EQ(channel.takeInput(), "ab");
    EXPECT_FALSE(channel.takeBreak());
    channel.setInputPaused(false);
    send("cdef");  // libssh hands over everything it keeps, the later bytes too
    EXPECT_EQ(channel.takeInput(), "cd");
    EXPECT_TRUE(channel.takeBreak());
    EXPECT_EQ(channel.takeInput(), "ef");
}

TEST_F(ChannelBreaks, RefusedBeforeTheShellAndOnceRefusedWithThoseWaitingDropped) {
    SessionChannel early{std::weak_ptr<SshLink>(), false};
    EXPECT_FALSE(early.onBreakRequest());

    send("a");
    ASSERT_TRUE(channel.onBreakRequest());
    channel.refuseBreaks();
    EXPECT_FALSE(channel.onBreakRequest());
    EXPECT_EQ(channel.takeInput(), "a");
    EXPECT_FALSE(channel.takeBreak());

    SessionChannel ended{std::weak_ptr<SshLink>(), false};
    ended.sessionStarted = true;
    ended.onRemoteEof();
    EXPECT_FALSE(ended.onBreakRequest());
}

}  // namespace
}  // namespace halyx
