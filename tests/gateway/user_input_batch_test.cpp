// The user's bytes of one channel read: one send and one log write at the end of
// the read, the keymap's wait for an ESC at the end of a read kept.
#include "gateway/session/user_input_batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "session_controls/session_fixture.hpp"

namespace halyx {
namespace {

using namespace std::chrono_literals;
using session_test::SessionFixture;
using session_test::Writes;

class UserInputBatchTest : public SessionFixture {
protected:
    UserInputBatch batch{hostWriter, logWriter, "a1b2c3", telnetOut};
    // The machine writes through the batch; the harness's sinks see what leaves it.
    InputContext batched{batch.hostWriter(), hostWriter,    batch.logWriter(), userWriter, closer,
                         "a1b2c3",           keymapEnabled, snapshotSource,    telnetOut};

    void read(std::string_view bytes, TimePoint at) {
        for (char byte : bytes) {
            onByte(state, batched, byte, at);
        }
        batch.flush();
    }
};

TEST_F(UserInputBatchTest, APasteLeavesInOneSendAndOneLogWrite) {
    std::string paste;
    for (int i = 0; i < 2000; ++i) {
        paste += static_cast<char>('!' + i % 94);
    }
    read(paste, start);
    EXPECT_EQ(host.writes, Writes{paste});
    EXPECT_EQ(log.writes, Writes{paste});
    EXPECT_EQ(timeline, "hl") << "the host's write first, then the log's";
    EXPECT_EQ(telnetOut.load(), 2000u);
    read("", start);
    EXPECT_EQ(host.writes.size(), 1u) << "an empty read writes nothing";
}

TEST_F(UserInputBatchTest, AnEscAtTheEndOfAReadStillWaitsItsFiftyMilliseconds) {
    keymapEnabled = true;
    read("ls\x1b", start);
    EXPECT_EQ(host.writes, Writes{"ls"}) << "what was decided leaves with the read";
    onTimer(state, batched, start + 49ms);
    batch.flush();
    EXPECT_EQ(host.writes, Writes{"ls"});
    onTimer(state, batched, start + 50ms);
    batch.flush();
    EXPECT_EQ(host.writes, (Writes{"ls", "\x1b"}));
    EXPECT_EQ(log.writes, (Writes{"ls", "\x1b"}));
}

TEST_F(UserInputBatchTest, AKeymapSequenceSplitAcrossReadsIsTranslatedOnce) {
    keymapEnabled = true;
    read("a\x1b", start);
    read("[A", start + 10ms);  // cursor up: Control-P
    EXPECT_EQ(host.writes, (Writes{"a", "\x10"}));
}

TEST_F(UserInputBatchTest, AFailedSendIsReportedOnceAndNotCounted) {
    for (char byte : std::string("hello")) {
        onByte(state, batched, byte, start);
    }
    host.failing = true;
    batch.flush();
    EXPECT_EQ(telnetOut.load(), 0u);
    EXPECT_EQ(log.writes, Writes{"hello"}) << "the log keeps what the user typed";
    EXPECT_EQ(logCapture.records(),
              std::vector<std::string>{"🔥 Error writing to remote for a1b2c3: broken pipe"});
}

TEST_F(UserInputBatchTest, DirectWritesPassStraightThroughInTheirOrder) {
    read("ab", start);
    ByteWriter menuLog = log.writer();
    batch.setDirect(&hostWriter, &menuLog);
    ASSERT_TRUE(batch.hostWriter()("\xff\xf6").ok());
    ASSERT_TRUE(batch.logWriter()("\xff\xf6").ok());
    batch.setDirect(nullptr, nullptr);
    batch.flush();
    EXPECT_EQ(host.writes, (Writes{"ab", "\xff\xf6"}));
    EXPECT_EQ(log.writes, (Writes{"ab", "\xff\xf6"}));
}

}  // namespace
}  // namespace halyx
