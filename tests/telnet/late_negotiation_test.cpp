#include "telnet/late_negotiation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "recording_writers.hpp"
#include "telnet/telnet_writer.hpp"
#include "telnet_bytes.hpp"

namespace halyx {
namespace {

using test::bytes;
using test::RecordedWrite;
using test::WriteRecorder;

using namespace test::telnet_bytes;

class LateNegotiationTest : public ::testing::Test {
protected:
    void SetUp() override { settings.debugNegotiation = false; }
    void TearDown() override { settings.debugNegotiation = false; }

    // The window's handling of one chunk, then the window is over.
    void window(std::string_view chunk) {
        handleNegotiationChunk(state, chunk, io, termType, userName, nawsActive);
    }

    void late(int command, int option, std::string_view parameters = {}) {
        LateNegotiationContext context{io, termType, userName, nawsActive, width, height, "a1b2c3"};
        answerLateCommand(
            state,
            TelnetCommand{static_cast<uint8_t>(command), static_cast<uint8_t>(option), parameters},
            context);
    }

    std::vector<std::string> hostWrites() const { return recorder.to("host"); }

    WriteRecorder recorder;
    NegotiationState state;
    NegotiationIO io{recorder.writer("host"), recorder.writer("user"), recorder.writer("log")};
    std::string termType = "xterm";
    std::string userName = "alice";
    bool nawsActive = false;
    uint32_t width = 80;
    uint32_t height = 24;
};

TEST_F(LateNegotiationTest, AnswersWithLoopPrevention) {
    struct Case {
        const char* name;
        std::string windowChunk;                // what the window saw first
        std::vector<std::pair<int, int>> late;  // commands after it
        std::vector<std::string> lateAnswers;
    } cases[] = {
        {"late DO of an option agreed in the window", cmd(DO, ECHO), {{DO, ECHO}}, {}},
        {"late WILL of an option agreed in the window", cmd(WILL, SGA), {{WILL, SGA}}, {}},
        {"late requests of a silent window",
         "",
         {{WILL, LINEMODE}, {WILL, SGA}, {WILL, ECHO}, {WILL, BINARY}, {DO, BINARY}},
         {cmd(DONT, LINEMODE), cmd(DO, SGA), cmd(DO, ECHO), cmd(DO, BINARY), cmd(WILL, BINARY)}},
        {"refusal once per option and direction",
         "",
         {{DO, STATUS}, {DO, STATUS}, {WILL, STATUS}, {WILL, STATUS}},
         {cmd(WONT, STATUS), cmd(DONT, STATUS)}},
        {"the window's refusal counts",
         cmd(DO, STATUS),
         {{DO, STATUS}, {WILL, STATUS}},
         {cmd(DONT, STATUS)}},
        {"WONT of an option in force, twice",
         cmd(WILL, ECHO),
         {{WONT, ECHO}, {WONT, ECHO}},
         {cmd(DONT, ECHO)}},
        {"DONT of an option not in force", "", {{DONT, ECHO}, {WONT, SGA}}, {}},
        {"DONT then DO again",
         cmd(DO, SGA),
         {{DONT, SGA}, {DO, SGA}},
         {cmd(WONT, SGA), cmd(WILL, SGA)}},
        {"DO NAWS after the window's DO NAWS", cmd(DO, NAWS), {{DO, NAWS}}, {}},
        {"commands without option", "", {{NOP, 0}, {0xF9, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.writes.clear();
        state = NegotiationState{};
        nawsActive = false;
        window(c.windowChunk);
        recorder.writes.clear();
        for (auto [command, option] : c.late) {
            late(command, option);
        }
        EXPECT_EQ(hostWrites(), c.lateAnswers);
        EXPECT_TRUE(recorder.to("user").empty());
    }
}

TEST_F(LateNegotiationTest, DoNawsIsAnsweredOnceAndFollowedByTheWindowSize) {
    width = 132;
    height = 43;
    late(DO, NAWS);
    late(DO, NAWS);
    EXPECT_TRUE(nawsActive);
    EXPECT_EQ(hostWrites(), (std::vector<std::string>{cmd(WILL, NAWS), nawsReport(132, 43)}));

    recorder.writes.clear();
    late(DONT, NAWS);
    EXPECT_FALSE(nawsActive);
    late(DONT, NAWS);
    late(DO, NAWS);
    EXPECT_EQ(hostWrites(),
              (std::vector<std::string>{cmd(WONT, NAWS), cmd(WILL, NAWS), nawsReport(132, 43)}));
}

TEST_F(LateNegotiationTest, NoWindowSizeReportWithoutASize) {
    width = 0;
    late(DO, NAWS);
    EXPECT_EQ(hostWrites(), std::vector<std::string>{cmd(WILL, NAWS)});
}

TEST_F(LateNegotiationTest, TerminalTypeRequestIsAnsweredAsInTheWindow) {
    late(SB, TTYPE, bytes({1}));
    late(SB, TTYPE, bytes({0, 'v', 't'}));
    late(SB, TTYPE, "");
    EXPECT_EQ(hostWrites(), std::vector<std::string>{
                                bytes({IAC, SB, TTYPE, 0, 'x', 't', 'e', 'r', 'm', IAC, 0xF0})});
}

TEST_F(LateNegotiationTest, TracesAsInTheWindow) {
    settings.debugNegotiation = true;
    late(DO, ECHO);
    late(SB, TTYPE, bytes({1}));
    late(NOP, 0);
    std::vector<std::string> want = {
        "alice [RCVD DO ECHO]\r\n",
        "alice [SENT WILL ECHO]\r\n",
        "alice [RCVD CMD_250 TERMINAL TYPE]\r\n",
        "alice [RCVD SB TERMINAL TYPE ... IAC SE]\r\n",
        "alice [SENT SB TERMINAL TYPE IS xterm IAC SE]\r\n",
        "alice [RCVD CMD_241]\r\n",
    };
    EXPECT_EQ(recorder.to("log"), want);
    EXPECT_EQ(recorder.to("user"), want);
}

TEST_F(LateNegotiationTest, BinaryAgreementPerDirection) {
    EXPECT_FALSE(hostSendsBinary(state));
    EXPECT_FALSE(weSendBinary(state));
    late(WILL, BINARY);
    EXPECT_TRUE(hostSendsBinary(state));
    EXPECT_FALSE(weSendBinary(state));
    late(DO, BINARY);
    late(WONT, BINARY);
    EXPECT_FALSE(hostSendsBinary(state));
    EXPECT_TRUE(weSendBinary(state));
}

// A host that takes every answer of ours as a request of its own and answers
// it in agreement (WILL for DO, DO for WILL, WONT for DONT, DONT for WONT), as
// a host without loop prevention would: the exchange still ends.
TEST_F(LateNegotiationTest, AnEchoingHostCannotStartALoop) {
    std::vector<std::pair<int, int>> pending = {{WILL, ECHO},     {DO, SGA},  {DO, STATUS},
                                                {WILL, LINEMODE}, {DO, NAWS}, {DONT, ECHO}};
    size_t answers = 0;
    for (int round = 0; round < 10 && !pending.empty(); ++round) {
        recorder.writes.clear();
        for (auto [command, option] : pending) {
            late(command, option);
        }
        pending.clear();
        for (const std::string& w : hostWrites()) {
            if (w.size() != 3) {
                continue;  // the window-size report
            }
            ++answers;
            int sent = static_cast<uint8_t>(w[1]);
            int reply = sent == DO ? WILL : sent == WILL ? DO : sent == DONT ? WONT : DONT;
            pending.emplace_back(reply, static_cast<uint8_t>(w[2]));
        }
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_LE(answers, 8u);
}

}  // namespace
}  // namespace halyx
