#include "session_controls/input_machine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "session_controls/keymap.hpp"
#include "session_fixture.hpp"
#include "stats/counters.hpp"

namespace halyx::session_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using InputMachine = SessionFixture;

TEST_F(InputMachine, OrdinaryBytesGoOutOneWriteEachAndAreCounted) {
    type("hi\xff\0"s, start);
    const Writes want = {"h", "i", "\xff", "\0"s};
    EXPECT_EQ(host.writes, want);
    EXPECT_EQ(log.writes, want);
    EXPECT_EQ(timeline, "hlhlhlhl");
    EXPECT_TRUE(user.writes.empty());
    EXPECT_EQ(telnetOut.load(), 4u);
    EXPECT_EQ(trafficOutTotal.load(), 4u);
    EXPECT_FALSE(deadline(state));
}

TEST_F(InputMachine, APlainRunEndsAtTheFirstByteTheMachineActsOn) {
    struct Case {
        const char* name;
        std::string bytes;
        bool keymap;
        size_t plain;
    } cases[] = {
        {"all plain", "hi\xff\0 there"s, false, 10},
        {"menu key",
         "ab\x1d"
         "c",
         false, 2},
        {"menu key first",
         "\x1d"
         "ab",
         false, 0},
        {"ESC with the keymap off", "ab\x1b[A", false, 5},
        {"ESC with the keymap on", "ab\x1b[A", true, 2},
        {"nothing", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keymapEnabled = c.keymap;
        EXPECT_EQ(plainPrefixLength(state, input, c.bytes), c.plain);
    }
    keymapEnabled = true;
    type("\x1b", start);  // a sequence pending: the next byte decides it
    EXPECT_EQ(plainPrefixLength(state, input, "abc"), 0u);
    state = InputState{};
    type("\x1d", start);  // the next byte is a menu selection
    EXPECT_EQ(plainPrefixLength(state, input, "abc"), 0u);
}

TEST_F(InputMachine, APlainRunGoesOutAsOneWriteCountedLikeItsBytes) {
    onPlainBytes(input, "hi\xff\0"s);
    EXPECT_EQ(host.writes, Writes{"hi\xff\0"s});
    EXPECT_EQ(log.writes, Writes{"hi\xff\0"s});
    EXPECT_EQ(timeline, "hl");
    EXPECT_EQ(telnetOut.load(), 4u);
    EXPECT_EQ(trafficOutTotal.load(), 4u);
    host.failing = true;
    onPlainBytes(input, "xy");
    EXPECT_EQ(telnetOut.load(), 4u) << "a failed write counts nothing";
    EXPECT_EQ(logCapture.records(),
              std::vector<std::string>{"🔥 Error writing to remote for a1b2c3: broken pipe"});
}

TEST_F(InputMachine, KeymapOffSendsEscapeSequencesAsTyped) {
    type("\x1b[A", start);
    EXPECT_EQ(host.writes, (Writes{"\x1b", "[", "A"}));
    EXPECT_EQ(log.writes, (Writes{"\x1b", "[", "A"}));
    EXPECT_EQ(telnetOut.load(), 3u);
    EXPECT_FALSE(deadline(state));
}

TEST_F(InputMachine, EachKeymapRowSendsItsReplacementInOneWrite) {
    keymapEnabled = true;
    for (const auto& [received, replacement] : emacsKeymap()) {
        SCOPED_TRACE(::testing::PrintToString(received));
        host.writes.clear();
        log.writes.clear();
        telnetOut = 0;
        resetCountersForTest();
        type(received, start);
        EXPECT_EQ(host.writes, Writes{replacement});
        EXPECT_EQ(log.writes, Writes{replacement});
        EXPECT_EQ(telnetOut.load(), replacement.size());
        EXPECT_EQ(trafficOutTotal.load(), replacement.size());
        EXPECT_TRUE(state.escSequence.empty());
        EXPECT_FALSE(deadline(state));
    }
}

TEST_F(InputMachine, SequencesOutsideTheKeymapGoOutUnchanged) {
    keymapEnabled = true;
    struct Case {
        std::string typed;
        Writes sent;
    } cases[] = {
        {"\x1bx", {"\x1bx"}},                    // ESC and any byte but [ together
        {"\x1b[2~", {"\x1b[2", "~"}},            // Insert: ESC [ 2 is no prefix, ~ is plain
        {"\x1b[1;5X", {"\x1b[1;5X"}},            // all six bytes in one write
        {"\x1b\x1b[A", {"\x1b\x1b", "[", "A"}},  // the second ESC ends the first sequence
        {"\x1b[1~", {"\x01"}},                   // Home, though ESC [ 1 starts Control-arrows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.typed));
        host.writes.clear();
        log.writes.clear();
        telnetOut = 0;
        type(c.typed, start);
        EXPECT_EQ(host.writes, c.sent);
        EXPECT_EQ(log.writes, c.sent);
        size_t bytes = 0;
        for (const std::string& write : c.sent) {
            bytes += write.size();
        }
        EXPECT_EQ(telnetOut.load(), bytes);
        EXPECT_FALSE(deadline(state));
    }
}

TEST_F(InputMachine, LoneEscapeGoesOutWhenFiftyMillisecondsHavePassed) {
    keymapEnabled = true;
    type("\x1b", start);
    EXPECT_TRUE(host.writes.empty());
    ASSERT_TRUE(deadline(state));
    EXPECT_EQ(*deadline(state), start + 50ms);

    onTimer(state, input, start + 49ms);
    onTimer(state, input, start + 50ms - 1ns);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(telnetOut.load(), 0u);

    onTimer(state, input, start + 50ms);
    EXPECT_EQ(host.writes, Writes{"\x1b"});
    EXPECT_EQ(log.writes, Writes{"\x1b"});
    EXPECT_EQ(telnetOut.load(), 1u);
    EXPECT_EQ(trafficOutTotal.load(), 1u);
    EXPECT_FALSE(deadline(state));

    onTimer(state, input, start + 1s);
    EXPECT_EQ(host.writes.size(), 1u);
}

TEST_F(InputMachine, EveryPrefixByteArmsAFreshTimer) {
    keymapEnabled = true;
    type("\x1b", start);
    type("[", start + 40ms);
    EXPECT_EQ(*deadline(state), start + 90ms);
    onTimer(state, input, start + 50ms);  // the ESC's timer, forgotten
    EXPECT_TRUE(host.writes.empty());
    type("1", start + 80ms);
    EXPECT_EQ(*deadline(state), start + 130ms);
    onTimer(state, input, start + 129ms);
    EXPECT_TRUE(host.writes.empty());
    onTimer(state, input, start + 130ms);
    EXPECT_EQ(host.writes, Writes{"\x1b[1"});
    EXPECT_EQ(telnetOut.load(), 3u);
}

TEST_F(InputMachine, ATimerForACompletedSequenceDoesNothing) {
    keymapEnabled = true;
    type("\x1b[A", start);
    onTimer(state, input, start + 50ms);
    EXPECT_EQ(host.writes, Writes{"\x10"});
    EXPECT_EQ(telnetOut.load(), 1u);
}

TEST_F(InputMachine, AByteAfterAnOverdueDeadlineFindsTheSequenceAlreadySent) {
    keymapEnabled = true;
    type("\x1b", start);
    type("[A", start + 60ms);  // the timer was due before these arrived
    EXPECT_EQ(host.writes, (Writes{"\x1b", "[", "A"}));
}

TEST_F(InputMachine, ControlBracketOpensTheMenuAndDropsAPendingSequence) {
    keymapEnabled = true;
    type("\x1b", start);
    type("\x1d", start + 10ms);
    EXPECT_TRUE(state.menuMode);
    EXPECT_FALSE(deadline(state));
    EXPECT_EQ(user.writes, Writes{std::string(menuBoxText())});
    onTimer(state, input, start + 60ms);
    onEnd(state, input);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(log.writes.empty());
    EXPECT_EQ(telnetOut.load(), 0u);
}

TEST_F(InputMachine, MenuSelectionsThroughTheMachine) {
    struct Case {
        std::string typed;  // after Control-]
        Writes host;
        Writes user;  // after the menu box
    } cases[] = {
        {"\x1d", {}, {std::string(backToHost)}},
        {"]", {"\x1d"}, {"\r\n>> Sent Ctrl-]\r\n", std::string(backToHost)}},
        {"0", {"\0"s}, {"\r\n>> Sent NUL\r\n", std::string(backToHost)}},
        {"O", {}, {std::string(backToHost)}},
        {"Ox", {"x"}, {std::string(backToHost)}},  // only one byte selects
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.typed));
        host.writes.clear();
        user.writes.clear();
        telnetOut = 0;
        type("\x1d" + c.typed, start);
        EXPECT_FALSE(state.menuMode);
        EXPECT_EQ(host.writes, c.host);
        Writes wantUser = {std::string(menuBoxText())};
        wantUser.insert(wantUser.end(), c.user.begin(), c.user.end());
        EXPECT_EQ(user.writes, wantUser);
        // Menu bytes for the host are counted nowhere; a typed byte is.
        EXPECT_EQ(telnetOut.load(), c.typed == "Ox" ? 1u : 0u);
    }
}

TEST_F(InputMachine, LowerAndUpperCaseStatusAreTheSame) {
    status.shareableUsername = "_abcdefghijklmnopqrst";
    status.elapsed = 5s;
    type("\x1dS", start);
    Writes upper = user.writes;
    user.writes.clear();
    type("\x1ds", start);
    EXPECT_EQ(user.writes, upper);
    EXPECT_EQ(upper.size(), 7u);  // box, newline, LNK, SSH, NVT, link time, way back
    EXPECT_TRUE(host.writes.empty());
}

TEST_F(InputMachine, KeymapToggledFromTheMenuAppliesToTheNextByte) {
    type("\x1dK\x1b[A", start);
    EXPECT_TRUE(keymapEnabled);
    EXPECT_EQ(host.writes, Writes{"\x10"});
    type("\x1dk\x1b[A", start);
    EXPECT_FALSE(keymapEnabled);
    EXPECT_EQ(host.writes, (Writes{"\x10", "\x1b", "[", "A"}));
}

TEST_F(InputMachine, XClosesTheChannel) {
    type("\x1dX", start);
    EXPECT_EQ(channelCloses, 1);
    EXPECT_EQ(user.writes.back(), "\r\n>> DISCONNECTING...\r\n");
}

TEST_F(InputMachine, TheEndSendsAPendingSequenceUnchanged) {
    keymapEnabled = true;
    onEnd(state, input);
    EXPECT_TRUE(host.writes.empty());
    type("\x1b[1;", start);
    onEnd(state, input);
    EXPECT_EQ(host.writes, Writes{"\x1b[1;"});
    EXPECT_EQ(log.writes, Writes{"\x1b[1;"});
    EXPECT_EQ(telnetOut.load(), 4u);
    EXPECT_FALSE(deadline(state));
}

// The client's break request between two bytes: what the menu's Break sends
// to the host and the log, after a pending sequence, with no text for the user
// and nothing counted; a menu waiting for its selection goes on waiting.
TEST_F(InputMachine, ABreakRequestSendsTheMenusBreakWithoutItsTexts) {
    keymapEnabled = true;
    type("a\x1b", start);
    onBreak(state, input);
    EXPECT_EQ(host.writes, (Writes{"a", "\x1b", "\xff\xf3"}));
    EXPECT_EQ(log.writes, host.writes);
    EXPECT_TRUE(user.writes.empty());
    EXPECT_EQ(telnetOut.load(), 2u);
    EXPECT_FALSE(deadline(state));

    type("\x1d", start);
    onBreak(state, input);
    EXPECT_TRUE(state.menuMode);
    type("a", start);
    EXPECT_EQ(host.writes, (Writes{"a", "\x1b", "\xff\xf3", "\xff\xf3", "\xff\xf6"}));
    EXPECT_EQ(user.writes.back(), backToHost);
}

TEST_F(InputMachine, AFailedHostWriteIsLoggedUncountedAndStillLogged) {
    host.failing = true;
    type("a", start);
    EXPECT_EQ(
        logCapture.records(),
        std::vector<std::string>{"\U0001F525 Error writing to remote for a1b2c3: broken pipe"});
    EXPECT_EQ(telnetOut.load(), 0u);
    EXPECT_EQ(trafficOutTotal.load(), 0u);
    EXPECT_EQ(log.writes, Writes{"a"});
    EXPECT_EQ(timeline, "hl");
}

TEST_F(InputMachine, AFailedLogWriteIsLoggedAndTheByteStillCounts) {
    log.failing = true;
    keymapEnabled = true;
    type("\x1b[B", start);
    EXPECT_EQ(logCapture.records(),
              std::vector<std::string>{"\U0001F525 Error writing to log for a1b2c3: broken pipe"});
    EXPECT_EQ(host.writes, Writes{"\x0e"});
    EXPECT_EQ(telnetOut.load(), 1u);
    type("z", start);
    EXPECT_EQ(host.writes, (Writes{"\x0e", "z"}));  // the input goes on
}

}  // namespace
}  // namespace halyx::session_test
