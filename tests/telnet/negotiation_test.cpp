/*
 * Feeds Telnet byte chunks to handleNegotiationChunk and compares the writes it makes to three
 * sinks: answers to the host, data to the user, and both data and trace lines to the log. One
 * WriteRecorder stands behind all three, so a test can compare the order between sinks as well as
 * the content of each. The fixture keeps one NegotiationState between calls to feed, which is how
 * tests show what is remembered from chunk to chunk and what is not. Table tests clear the
 * recorded writes before each case, and the table whose answers depend on earlier flags also
 * builds a new state for each row.
 */
#include "telnet/negotiation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "recording_writers.hpp"
#include "telnet_bytes.hpp"

namespace halyx {
namespace {

using test::bytes;
using test::LogCapture;
using test::RecordedWrite;
using test::WriteRecorder;

using namespace test::telnet_bytes;

// GoogleTest builds a new fixture object for each test, so the state, the recorded writes and
// nawsActive start afresh. The settings touched in SetUp and TearDown live outside the object and
// have to be put back by hand.
class NegotiationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set here rather than assumed, because a trace gains a user name prefix and a second copy
        // to the user when debugNegotiation is on, which would break the exact comparisons below.
        settings.debugNegotiation = false;
        haveUTF8console = true;
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion, so the debug mode test cannot leave its
        // setting on for the tests after it.
        settings.debugNegotiation = false;
        haveUTF8console = false;
    }

    void feed(std::string_view chunk) {
        // The members are passed as they are at the time of the call, so a test may change
        // termType or replace a writer in io between two feeds. nawsActive is set by the call.
        handleNegotiationChunk(state, chunk, io, termType, userName, nawsActive);
    }

    // The trace lines the session log received, without their CR LF.
    std::vector<std::string> traces() const {
        std::vector<std::string> out;
        for (const std::string& w : recorder.to("log")) {
            // Data reaches the log one byte a write, so a longer write that ends in CR LF is a
            // trace. "[RCVD CMD_240]\r\n" has 16 bytes and is returned as the first 14.
            if (w.size() > 2 && w.ends_with("\r\n")) {
                out.push_back(w.substr(0, w.size() - 2));
            }
        }
        return out;
    }

    // The writes the log received that were not trace lines.
    std::vector<std::string> logData() const {
        std::vector<std::string> out;
        for (const std::string& w : recorder.to("log")) {
            // The exact negation of the test in traces(), so a log write lands in one of the two
            // lists and not in both. Change the two conditions together.
            if (!(w.size() > 2 && w.ends_with("\r\n"))) {
                out.push_back(w);
            }
        }
        return out;
    }

    WriteRecorder recorder;
    NegotiationState state;
    // The writers hold a pointer to recorder, so recorder has to be declared before io: members
    // are initialised in the order of their declaration.
    NegotiationIO io{recorder.writer("host"), recorder.writer("user"), recorder.writer("log")};
    std::string termType = "xterm";
    std::string userName = "alice";
    bool nawsActive = false;
};

// One byte a write: what the user (and the log) must receive for these data bytes.
std::vector<std::string> singleBytes(std::string_view data) {
    std::vector<std::string> out;
    for (char b : data) {
        // The count and character form keeps a zero byte as a string of length 1.
        out.emplace_back(1, b);
    }
    return out;
}

TEST_F(NegotiationTest, TypicalRequestsAreAnsweredInOrderWithTheirTraces) {
    // All four commands share one chunk. Each is traced, answered and its answer traced before the
    // next one is handled.
    feed(cmd(DO, ECHO) + cmd(WILL, SGA) + cmd(DO, TTYPE) + cmd(DO, NAWS));
    std::vector<RecordedWrite> want = {
        {"log", "[RCVD DO ECHO]\r\n"},
        {"host", cmd(WILL, ECHO)},
        {"log", "[SENT WILL ECHO]\r\n"},
        {"log", "[RCVD WILL SUPPRESS GO AHEAD]\r\n"},
        {"host", cmd(DO, SGA)},
        {"log", "[SENT DO SUPPRESS GO AHEAD]\r\n"},
        {"log", "[RCVD DO TERMINAL TYPE]\r\n"},
        {"host", cmd(WILL, TTYPE)},
        {"log", "[SENT WILL TERMINAL TYPE]\r\n"},
        {"log", "[RCVD DO NEGOTIATE ABOUT WINDOW SIZE]\r\n"},
        {"host", cmd(WILL, NAWS)},
        {"log", "[SENT WILL NEGOTIATE ABOUT WINDOW SIZE]\r\n"},
    };
    // Comparing the whole sequence also checks that each answer is a single write and that nothing
    // reaches the user.
    EXPECT_EQ(recorder.writes, want);
    EXPECT_TRUE(nawsActive);
}

TEST_F(NegotiationTest, TerminalTypeRequestIsAnsweredInOneWrite) {
    // "xterm" is framed by four bytes before and two after, 11 in all. An empty type is refused
    // with WONT. A 0xFF inside the type is doubled in the answer, where it would otherwise read as
    // IAC, but stays single in the trace.
    struct Case {
        std::string termType;
        std::string answer;
        std::string trace;
    } cases[] = {
        {"xterm", bytes({0xFF, 0xFA, 0x18, 0x00, 'x', 't', 'e', 'r', 'm', 0xFF, 0xF0}),
         "[SENT SB TERMINAL TYPE IS xterm IAC SE]"},
        {"", bytes({0xFF, 0xFC, 0x18}), "[SENT WONT TERMINAL TYPE]"},
        {"a\xFF"
         "b",
         bytes({0xFF, 0xFA, 0x18, 0x00, 'a', 0xFF, 0xFF, 'b', 0xFF, 0xF0}),
         "[SENT SB TERMINAL TYPE IS a\xFF"
         "b IAC SE]"},
    };
    for (const Case& c : cases) {
        recorder.writes.clear();
        termType = c.termType;
        // The state is kept from case to case, so this also shows that a terminal type request is
        // answered each time and not just once.
        feed(bytes({IAC, SB, TTYPE, 1, IAC, SE}));
        EXPECT_EQ(recorder.to("host"), std::vector<std::string>{c.answer}) << c.termType;
        // The header gives the first trace, with 250 being the value of SB, and finding IAC SE
        // gives the second. The answer's trace comes last.
        EXPECT_EQ(traces(),
                  (std::vector<std::string>{"[RCVD CMD_250 TERMINAL TYPE]",
                                            "[RCVD SB TERMINAL TYPE ... IAC SE]", c.trace}))
            << c.termType;
        EXPECT_TRUE(recorder.to("user").empty()) << c.termType;
    }
}

TEST_F(NegotiationTest, SubnegotiationsThatAreNotATerminalTypeRequestAreOnlyTraced) {
    // An answer needs both the terminal type option and a first parameter byte of 1. The rows
    // break this in turn: no byte at all, a 0 in its place, and a 1 under another option.
    struct Case {
        const char* name;
        std::string chunk;
        std::vector<std::string> traces;
    } cases[] = {
        {"no parameter",
         bytes({IAC, SB, TTYPE, IAC, SE}),
         {"[RCVD CMD_250 TERMINAL TYPE]", "[RCVD SB TERMINAL TYPE ... IAC SE]"}},
        {"IS instead of SEND",
         bytes({IAC, SB, TTYPE, 0, 'v', 't', IAC, SE}),
         {"[RCVD CMD_250 TERMINAL TYPE]", "[RCVD SB TERMINAL TYPE ... IAC SE]"}},
        {"another option",
         bytes({IAC, SB, NAWS, 1, IAC, SE}),
         {"[RCVD CMD_250 NEGOTIATE ABOUT WINDOW SIZE]",
          "[RCVD SB NEGOTIATE ABOUT WINDOW SIZE ... IAC SE]"}},
    };
    for (const Case& c : cases) {
        recorder.writes.clear();
        feed(c.chunk);
        EXPECT_TRUE(recorder.to("host").empty()) << c.name;
        EXPECT_TRUE(recorder.to("user").empty()) << c.name;
        EXPECT_EQ(traces(), c.traces) << c.name;
    }
}

TEST_F(NegotiationTest, SubnegotiationWithoutItsEndInTheChunkLeavesTheRestAsData) {
    // With no IAC SE in the chunk, just the three header bytes are taken as a command. The 1 and
    // the 'a' go to the user as data.
    feed(bytes({IAC, SB, TTYPE, 1, 'a'}));
    // No open subnegotiation is remembered, so this IAC SE is traced as a plain command 240 and
    // 'b' is data.
    feed(bytes({IAC, SE, 'b'}));
    EXPECT_TRUE(recorder.to("host").empty());
    EXPECT_EQ(recorder.to("user"), singleBytes(bytes({1, 'a', 'b'})));
    EXPECT_EQ(traces(),
              (std::vector<std::string>{"[RCVD CMD_250 TERMINAL TYPE]", "[RCVD CMD_240]"}));
}

TEST_F(NegotiationTest, AnswersChangeAFlagOnceRefusalsAndNawsEveryTime) {
    // An accepted option is answered when its flag changes. In "WILL, WONT, WONT, WILL" the first
    // WONT clears the flag and gets DONT, the second finds it clear and gets nothing, and the last
    // WILL sets it again. Refusals set no flag, so a repeated DO STATUS is refused twice. DO NAWS
    // is answered each time too.
    struct Case {
        const char* name;
        std::vector<std::string> requests;  // one chunk each
        std::vector<std::string> answers;
    } cases[] = {
        {"DO STATUS twice",
         {cmd(DO, STATUS), cmd(DO, STATUS)},
         {cmd(WONT, STATUS), cmd(WONT, STATUS)}},
        {"WILL STATUS twice",
         {cmd(WILL, STATUS), cmd(WILL, STATUS)},
         {cmd(DONT, STATUS), cmd(DONT, STATUS)}},
        {"DO ECHO twice", {cmd(DO, ECHO), cmd(DO, ECHO)}, {cmd(WILL, ECHO)}},
        {"WILL ECHO twice", {cmd(WILL, ECHO) + cmd(WILL, ECHO)}, {cmd(DO, ECHO)}},
        {"WONT ECHO first", {cmd(WONT, ECHO)}, {}},
        {"DONT ECHO first", {cmd(DONT, ECHO)}, {}},
        {"WILL, WONT, WONT, WILL",
         {cmd(WILL, ECHO), cmd(WONT, ECHO) + cmd(WONT, ECHO), cmd(WILL, ECHO)},
         {cmd(DO, ECHO), cmd(DONT, ECHO), cmd(DO, ECHO)}},
        {"DO, DONT, DO",
         {cmd(DO, SGA) + cmd(DONT, SGA) + cmd(DO, SGA)},
         {cmd(WILL, SGA), cmd(WONT, SGA), cmd(WILL, SGA)}},
        {"flags are per direction",
         {cmd(DO, ECHO) + cmd(WILL, ECHO) + cmd(DONT, ECHO) + cmd(WONT, ECHO)},
         {cmd(WILL, ECHO), cmd(DO, ECHO), cmd(WONT, ECHO), cmd(DONT, ECHO)}},
        {"DO NAWS twice", {cmd(DO, NAWS), cmd(DO, NAWS)}, {cmd(WILL, NAWS), cmd(WILL, NAWS)}},
        {"DONT NAWS after DO NAWS", {cmd(DO, NAWS) + cmd(DONT, NAWS)}, {cmd(WILL, NAWS)}},
        {"WILL NAWS", {cmd(WILL, NAWS)}, {cmd(DO, NAWS)}},
        {"DO BINARY", {cmd(DO, 0)}, {cmd(WILL, 0)}},
    };
    for (const Case& c : cases) {
        WriteRecorder local;
        // Flags must not pass from row to row: ECHO left on by "DO ECHO twice" would suppress the
        // first answer expected in "flags are per direction".
        NegotiationState fresh;
        NegotiationIO localIO{local.writer("host"), local.writer("user"), local.writer("log")};
        bool naws = false;
        for (const std::string& chunk : c.requests) {
            handleNegotiationChunk(fresh, chunk, localIO, termType, userName, naws);
        }
        EXPECT_EQ(local.to("host"), c.answers) << c.name;
        EXPECT_TRUE(local.to("user").empty()) << c.name;
    }
}

TEST_F(NegotiationTest, DontNawsLeavesWindowReportsOn) {
    feed(cmd(DO, NAWS));
    // DONT NAWS gets its received trace but no answer, and nawsActive keeps the value that DO NAWS
    // gave it.
    feed(cmd(DONT, NAWS));
    EXPECT_TRUE(nawsActive);
    EXPECT_EQ(traces(), (std::vector<std::string>{"[RCVD DO NEGOTIATE ABOUT WINDOW SIZE]",
                                                  "[SENT WILL NEGOTIATE ABOUT WINDOW SIZE]",
                                                  "[RCVD DONT NEGOTIATE ABOUT WINDOW SIZE]"}));
}

TEST_F(NegotiationTest, RefusalsAreTracedWithTheOptionName) {
    // Option 50 has no name in the traces and is shown by number, as OPT_50.
    feed(cmd(DO, STATUS) + cmd(WILL, 50));
    EXPECT_EQ(traces(), (std::vector<std::string>{"[RCVD DO STATUS]", "[SENT WONT STATUS]",
                                                  "[RCVD WILL OPT_50]", "[SENT DONT OPT_50]"}));
    EXPECT_FALSE(nawsActive);
}

TEST_F(NegotiationTest, CommandCutByTheChunkEndIsNotJoinedWithTheNext) {
    // The IAC is dropped with an "incomplete" trace, while the WILL after it goes on to the user
    // as a data byte.
    feed(bytes({'o', 'k', IAC, WILL}));
    // ECHO now opens a chunk with no IAC before it, so it is data and the host gets no answer.
    feed(bytes({ECHO, 'z'}));
    EXPECT_TRUE(recorder.to("host").empty());
    EXPECT_EQ(recorder.to("user"), singleBytes(bytes({'o', 'k', WILL, ECHO, 'z'})));
    EXPECT_EQ(traces(), std::vector<std::string>{"[RCVD IAC (incomplete)]"});
    EXPECT_EQ(logData(), recorder.to("user"));
}

TEST_F(NegotiationTest, IncompleteCommandsAtTheChunkEnd) {
    // What is dropped depends on the command: IAC SB goes as a pair, but after IAC DO the DO byte
    // reaches the user. IAC SB with an option counts as a whole three-byte command, so its trace
    // does not say "incomplete".
    struct Case {
        const char* name;
        std::string chunk;
        std::string userBytes;
        std::string trace;
    } cases[] = {
        {"IAC SB", bytes({'a', IAC, SB}), "a", "[RCVD IAC SB (incomplete)]"},
        {"IAC alone", bytes({'a', IAC}), "a", "[RCVD IAC (incomplete)]"},
        {"IAC DO", bytes({IAC, DO}), bytes({DO}), "[RCVD IAC (incomplete)]"},
        {"IAC SB opt", bytes({IAC, SB, TTYPE}), "", "[RCVD CMD_250 TERMINAL TYPE]"},
    };
    for (const Case& c : cases) {
        recorder.writes.clear();
        feed(c.chunk);
        EXPECT_EQ(recorder.to("user"), singleBytes(c.userBytes)) << c.name;
        EXPECT_EQ(traces(), std::vector<std::string>{c.trace}) << c.name;
        EXPECT_TRUE(recorder.to("host").empty()) << c.name;
    }
}

TEST_F(NegotiationTest, BannerBytesPassOneByOneInOrderAroundCommands) {
    std::string banner1 = bytes({'H', 'i', 0x00, '\r', '\n'});
    // 0xFE has the value of DONT but is data here, since no IAC precedes it.
    std::string banner2 = bytes({'x', 0x00, 'y', 0x80, 0xFE});
    feed(banner1 + cmd(DO, ECHO) + banner2);
    std::vector<std::string> want = singleBytes(banner1 + banner2);
    EXPECT_EQ(recorder.to("user"), want);

    // Each data byte goes to the user first and then to the log. The command's writes fall between
    // the two banners, where it stood in the chunk.
    std::vector<RecordedWrite> expected;
    for (char b : banner1) {
        expected.push_back({"user", std::string(1, b)});
        expected.push_back({"log", std::string(1, b)});
    }
    expected.push_back({"log", "[RCVD DO ECHO]\r\n"});
    expected.push_back({"host", cmd(WILL, ECHO)});
    expected.push_back({"log", "[SENT WILL ECHO]\r\n"});
    for (char b : banner2) {
        expected.push_back({"user", std::string(1, b)});
        expected.push_back({"log", std::string(1, b)});
    }
    EXPECT_EQ(recorder.writes, expected);
}

// IAC IAC stands for the data byte 255, and GA, NOP and the other commands
// without an option byte take two bytes: the byte after them is data.
TEST_F(NegotiationTest, TwoByteCommandsDoNotSwallowTheNextByte) {
    // Pairs are read from the left, so four IAC bytes give two 0xFF. A byte after IAC that is no
    // known command still takes an option byte: 'A' and 'B' become CMD_65 OPT_66 and 'c' is the
    // first data.
    struct Case {
        const char* name;
        std::string chunk;
        std::string userBytes;
        std::vector<std::string> traces;
    } cases[] = {
        {"IAC IAC", bytes({'a', IAC, IAC, 'b'}), bytes({'a', 0xFF, 'b'}), {}},
        {"IAC IAC at the end", bytes({'a', IAC, IAC}), bytes({'a', 0xFF}), {}},
        {"IAC IAC IAC IAC", bytes({IAC, IAC, IAC, IAC}), bytes({0xFF, 0xFF}), {}},
        {"prompt and GA", bytes({'>', ' ', IAC, 0xF9, 'L'}), "> L", {"[RCVD CMD_249]"}},
        {"GA at the end", bytes({'>', IAC, 0xF9}), ">", {"[RCVD CMD_249]"}},
        {"NOP", bytes({IAC, 0xF1, 'x'}), "x", {"[RCVD CMD_241]"}},
        {"AYT", bytes({IAC, 0xF6, 'y'}), "y", {"[RCVD CMD_246]"}},
        {"SE without SB", bytes({IAC, SE, 'z'}), "z", {"[RCVD CMD_240]"}},
        {"not a command byte", bytes({IAC, 'A', 'B', 'c'}), "c", {"[RCVD CMD_65 OPT_66]"}},
    };
    for (const Case& c : cases) {
        recorder.writes.clear();
        feed(c.chunk);
        EXPECT_EQ(recorder.to("user"), singleBytes(c.userBytes)) << c.name;
        EXPECT_EQ(logData(), singleBytes(c.userBytes)) << c.name;
        EXPECT_EQ(traces(), c.traces) << c.name;
        EXPECT_TRUE(recorder.to("host").empty()) << c.name;
    }
}

TEST_F(NegotiationTest, StateLastsAcrossChunks) {
    feed(cmd(DO, ECHO));
    // The repeated DO ECHO gets no answer because the flag was set in the chunk before; the WILL
    // SGA is new and gets one.
    feed(cmd(DO, ECHO) + cmd(WILL, SGA));
    feed(cmd(WILL, SGA));
    EXPECT_EQ(recorder.to("host"), (std::vector<std::string>{cmd(WILL, ECHO), cmd(DO, SGA)}));
    // weWill follows the host's DO and theyWill its WILL. ECHO has seen just a DO, so its other
    // flag stays false.
    EXPECT_TRUE(state.options.at(ECHO).weWill);
    EXPECT_FALSE(state.options.at(ECHO).theyWill);
    EXPECT_TRUE(state.options.at(SGA).theyWill);
}

TEST_F(NegotiationTest, DebugModeShowsTracesToTheUserBetweenTheDataBytes) {
    settings.debugNegotiation = true;
    feed(bytes({'a', IAC, DO, STATUS, 'b'}));
    // In debug mode the user gets the traces too, and the user name stands before them in both
    // sinks, so one list serves for both comparisons.
    std::vector<std::string> want = {"a", "alice [RCVD DO STATUS]\r\n",
                                     "alice [SENT WONT STATUS]\r\n", "b"};
    EXPECT_EQ(recorder.to("user"), want);
    EXPECT_EQ(recorder.to("log"), want);
}

TEST_F(NegotiationTest, FailedAnswersAreLoggedAndNegotiationGoesOn) {
    LogCapture log;
    // This replaces the host writer alone. The failing writer records nothing, so the attempts
    // show up in the logger records instead.
    io.host = WriteRecorder::failing("broken pipe");
    feed(cmd(DO, ECHO) + bytes({IAC, SB, TTYPE, 1, IAC, SE}) + "ok");
    EXPECT_EQ(log.records, (std::vector<std::string>{
                               "\U0001F525 Error writing TELNET IAC command to writer: broken pipe",
                               "\U0001F525 Error writing TELNET TTYPE response: broken pipe"}));
    // The SENT traces are written even though the writes failed, so such a trace shows that an
    // answer was attempted.
    EXPECT_EQ(traces(), (std::vector<std::string>{"[RCVD DO ECHO]", "[SENT WILL ECHO]",
                                                  "[RCVD CMD_250 TERMINAL TYPE]",
                                                  "[RCVD SB TERMINAL TYPE ... IAC SE]",
                                                  "[SENT SB TERMINAL TYPE IS xterm IAC SE]"}));
    EXPECT_EQ(recorder.to("user"), singleBytes("ok"));
}

TEST_F(NegotiationTest, FailedDataWritesAreIgnoredSilently) {
    LogCapture log;
    io.user = WriteRecorder::failing("channel closed");
    // A failed write to the user stops neither the log copy of the same byte nor the answer to the
    // command that follows.
    feed(bytes({'a', 'b'}) + cmd(DO, ECHO));
    EXPECT_TRUE(log.records.empty());
    EXPECT_EQ(logData(), singleBytes("ab"));
    EXPECT_EQ(recorder.to("host"), std::vector<std::string>{cmd(WILL, ECHO)});
}

}  // namespace
}  // namespace halyx
