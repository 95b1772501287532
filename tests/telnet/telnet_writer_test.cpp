#include "telnet/telnet_writer.hpp"

#include <gtest/gtest.h>

#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "recording_writers.hpp"

namespace halyx {
namespace {

using test::bytes;
using test::LogCapture;
using test::RecordedWrite;
using test::WriteRecorder;

class TelnetWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.debugNegotiation = false;
        haveUTF8console = true;
    }
    void TearDown() override {
        settings.debugNegotiation = false;
        haveUTF8console = false;
    }
    WriteRecorder recorder;
};

TEST_F(TelnetWriterTest, SendIACWritesCommandAndOptionsInOneWrite) {
    ByteWriter host = recorder.writer("host");
    sendIAC(host, 253, bytes({24}));
    sendIAC(host, 246);
    EXPECT_EQ(recorder.to("host"),
              (std::vector<std::string>{bytes({0xFF, 0xFD, 0x18}), bytes({0xFF, 0xF6})}));
}

TEST_F(TelnetWriterTest, SendIACDoesNotDoubleOptionBytes) {
    ByteWriter host = recorder.writer("host");
    sendIAC(host, 251, bytes({0xFF}));
    EXPECT_EQ(recorder.to("host"), std::vector<std::string>{bytes({0xFF, 0xFB, 0xFF})});
}

TEST_F(TelnetWriterTest, SendIACLogsAFailedWrite) {
    LogCapture log;
    sendIAC(WriteRecorder::failing("broken pipe"), 241);
    EXPECT_EQ(log.records,
              std::vector<std::string>{
                  "\U0001F525 Error writing TELNET IAC command to writer: broken pipe"});
}

TEST_F(TelnetWriterTest, FailureMessagesHaveNoPrefixWithoutUTF8) {
    haveUTF8console = false;
    LogCapture log;
    sendIAC(WriteRecorder::failing("broken pipe"), 241);
    EXPECT_EQ(log.records,
              std::vector<std::string>{"Error writing TELNET IAC command to writer: broken pipe"});
}

TEST(NawsReport, ClampsSizesAndDoublesIAC) {
    struct Case {
        uint32_t width, height;
        std::string want;
    } cases[] = {
        {80, 24, bytes({0xFF, 0xFA, 0x1F, 0x00, 0x50, 0x00, 0x18, 0xFF, 0xF0})},
        {0, 70000, bytes({0xFF, 0xFA, 0x1F, 0x00, 0x01, 0x00, 0x01, 0xFF, 0xF0})},
        {0x70000, 0x70000, bytes({0xFF, 0xFA, 0x1F, 0x00, 0x01, 0x00, 0x01, 0xFF, 0xF0})},
        {65535, 65536, bytes({0xFF, 0xFA, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xF0})},
        {255, 24, bytes({0xFF, 0xFA, 0x1F, 0x00, 0xFF, 0xFF, 0x00, 0x18, 0xFF, 0xF0})},
        {0xFF00, 0x01FF, bytes({0xFF, 0xFA, 0x1F, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xF0})},
        {65535, 65535,
         bytes({0xFF, 0xFA, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nawsReport(c.width, c.height), c.want) << c.width << "x" << c.height;
    }
}

TEST_F(TelnetWriterTest, SendNawsIsOneWriteAndNamesTheSessionOnFailure) {
    sendNaws(recorder.writer("host"), "a1b2c3", 132, 43);
    EXPECT_EQ(recorder.to("host"), std::vector<std::string>{nawsReport(132, 43)});

    LogCapture log;
    sendNaws(WriteRecorder::failing("connection reset by peer"), "a1b2c3", 80, 24);
    EXPECT_EQ(log.records,
              std::vector<std::string>{"\U0001F525 Error sending NAWS to TELNET target for a1b2c3: "
                                       "connection reset by peer"});
}

TEST_F(TelnetWriterTest, WriteNegotiationGoesOnlyToTheLogByDefault) {
    writeNegotiation(recorder.writer("user"), recorder.writer("log"), "[RCVD DO ECHO]", "alice");
    EXPECT_EQ(recorder.writes, (std::vector<RecordedWrite>{{"log", "[RCVD DO ECHO]\r\n"}}));
}

TEST_F(TelnetWriterTest, WriteNegotiationWithDebugShowsTheUserNameToBoth) {
    settings.debugNegotiation = true;
    writeNegotiation(recorder.writer("user"), recorder.writer("log"), "[RCVD DO ECHO]", "alice");
    EXPECT_EQ(recorder.writes, (std::vector<RecordedWrite>{{"log", "alice [RCVD DO ECHO]\r\n"},
                                                           {"user", "alice [RCVD DO ECHO]\r\n"}}));
}

TEST_F(TelnetWriterTest, WriteNegotiationReportsEachFailedSinkAndStillWritesTheOther) {
    struct Case {
        bool debug;
        bool userFails;
        bool logFails;
        std::vector<std::string> records;
        std::vector<RecordedWrite> writes;
    } cases[] = {
        {false,
         true,
         true,
         {"\U0001F525 Error writing TELNET negotiation message to log: disk full"},
         {}},
        {true,
         false,
         true,
         {"\U0001F525 Error writing TELNET negotiation message to log: disk full"},
         {{"user", "bob [SENT WONT STATUS]\r\n"}}},
        {true,
         true,
         false,
         {"\U0001F525 Error writing TELNET negotiation message to channel: channel closed"},
         {{"log", "bob [SENT WONT STATUS]\r\n"}}},
        {true,
         true,
         true,
         {"\U0001F525 Error writing TELNET negotiation message to log: disk full",
          "\U0001F525 Error writing TELNET negotiation message to channel: channel closed"},
         {}},
    };
    for (const Case& c : cases) {
        settings.debugNegotiation = c.debug;
        WriteRecorder local;
        LogCapture log;
        ByteWriter user =
            c.userFails ? WriteRecorder::failing("channel closed") : local.writer("user");
        ByteWriter logw = c.logFails ? WriteRecorder::failing("disk full") : local.writer("log");
        writeNegotiation(user, logw, "[SENT WONT STATUS]", "bob");
        EXPECT_EQ(log.records, c.records) << c.debug << c.userFails << c.logFails;
        EXPECT_EQ(local.writes, c.writes) << c.debug << c.userFails << c.logFails;
    }
}

}  // namespace
}  // namespace halyx
