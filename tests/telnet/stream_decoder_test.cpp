#include "telnet/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_writers.hpp"
#include "telnet/data_encoder.hpp"
#include "telnet_bytes.hpp"

namespace halyx {
namespace {

using test::bytes;
using test::visibleBytes;

using namespace test::telnet_bytes;

// What the decoder produced, in order: data runs as "data:<bytes>", commands
// as "cmd:<command> <option>" and subnegotiations as "sb:<option> <parameters>".
struct Decoded {
    std::vector<std::string> events;
    std::string data;

    bool operator==(const Decoded&) const = default;
};

std::string describe(const TelnetCommand& c) {
    if (c.command == SB) {
        return "sb:" + std::to_string(c.option) + " " + visibleBytes(c.parameters);
    }
    return "cmd:" + std::to_string(c.command) + " " + std::to_string(c.option);
}

// Decodes the reads one after another with one decoder.
Decoded decodeReads(const std::vector<std::string>& reads, bool binary = false) {
    Decoded out;
    TelnetDecoder decoder;
    decoder.binary = binary;
    ByteWriter data = [&out](std::string_view b) -> Status {
        out.events.push_back("data:" + visibleBytes(b));
        out.data.append(b);
        return {};
    };
    TelnetCommandHandler onCommand = [&out](const TelnetCommand& c) {
        out.events.push_back(describe(c));
    };
    for (const std::string& read : reads) {
        decodeTelnet(decoder, read, data, onCommand);
    }
    return out;
}

// The data and the commands only, without the run boundaries.
std::pair<std::string, std::vector<std::string>> essence(const Decoded& d) {
    std::vector<std::string> commands;
    for (const std::string& e : d.events) {
        if (!e.starts_with("data:")) {
            commands.push_back(e);
        }
    }
    return {d.data, commands};
}

TEST(StreamDecoder, DataAndCommandsOfOneRead) {
    struct Case {
        const char* name;
        std::string read;
        std::string data;
        std::vector<std::string> commands;
    } cases[] = {
        {"plain bytes, NUL and high bytes kept",
         bytes({'a', 0, 0x80, 0xFE, 'b'}),
         bytes({'a', 0, 0x80, 0xFE, 'b'}),
         {}},
        {"IAC IAC is one 255",
         bytes({'a', IAC, IAC, 'b', IAC, IAC}),
         bytes({'a', 0xFF, 'b', 0xFF}),
         {}},
        {"option commands consumed",
         bytes({'x', IAC, DO, ECHO, 'y', IAC, WILL, 200}),
         "xy",
         {"cmd:253 1", "cmd:251 200"}},
        {"commands without option",
         bytes({IAC, NOP, 'a', IAC, 0xF9, IAC, 0x41, 'b'}),
         "ab",
         {"cmd:241 0", "cmd:249 0", "cmd:65 0"}},
        {"subnegotiation with a doubled 255",
         bytes({IAC, SB, TTYPE, 0, 'v', IAC, IAC, 't', IAC, SE, 'z'}),
         "z",
         {"sb:24 \\x00v\\xFFt"}},
        {"empty subnegotiation", bytes({IAC, SB, TTYPE, IAC, SE}), "", {"sb:24 "}},
        {"subnegotiation ended by another command",
         bytes({IAC, SB, TTYPE, 1, IAC, DO, ECHO, 'k'}),
         "k",
         {"sb:24 \\x01", "cmd:253 1"}},
        {"IAC SE alone", bytes({'a', IAC, SE, 'b'}), "ab", {"cmd:240 0"}},
        {"CR NUL is a bare CR",
         bytes({'a', '\r', 0, 'b', '\r', '\n', '\r', 0, 0}),
         bytes({'a', '\r', 'b', '\r', '\n', '\r', 0}),
         {}},
        {"CR IAC IAC", bytes({'\r', IAC, IAC, 0}), bytes({'\r', 0xFF, 0}), {}},
    };
    for (const Case& c : cases) {
        auto [data, commands] = essence(decodeReads({c.read}));
        EXPECT_EQ(visibleBytes(data), visibleBytes(c.data)) << c.name;
        EXPECT_EQ(commands, c.commands) << c.name;
    }
}

TEST(StreamDecoder, EverySplitOfAStreamDecodesAsTheWhole) {
    const std::string stream =
        bytes({'h', 'i', IAC, IAC, IAC, DO,   ECHO, '\r', 0,    IAC,    SB,  TTYPE, 1,   IAC,
               IAC, IAC, SE,  IAC, NOP, '\r', '\n', IAC,  WILL, BINARY, 'e', 'n',   'd', '\r'});
    const auto whole = essence(decodeReads({stream}));
    EXPECT_EQ(visibleBytes(whole.first),
              visibleBytes(bytes({'h', 'i', 0xFF, '\r', '\r', '\n', 'e', 'n', 'd', '\r'})));
    EXPECT_EQ(whole.second, (std::vector<std::string>{"cmd:253 1", "sb:24 \\x01\\xFF", "cmd:241 0",
                                                      "cmd:251 0"}));
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(essence(decodeReads({stream.substr(0, cut), stream.substr(cut)})), whole)
            << "cut at " << cut;
    }
    std::vector<std::string> oneByteReads;
    for (char b : stream) {
        oneByteReads.emplace_back(1, b);
    }
    EXPECT_EQ(essence(decodeReads(oneByteReads)), whole);
}

TEST(StreamDecoder, DataBeforeACommandIsWrittenBeforeTheCommandIsReported) {
    Decoded d = decodeReads({bytes({'a', 'b', IAC, DO, ECHO, 'c', IAC, IAC, 'd'})});
    EXPECT_EQ(d.events,
              (std::vector<std::string>{"data:ab", "cmd:253 1", "data:c", "data:\\xFFd"}));
}

TEST(StreamDecoder, BinaryKeepsCrNulAndTheHandlerSwitchesIt) {
    EXPECT_EQ(decodeReads({bytes({'\r', 0})}, true).data, bytes({'\r', 0}));

    TelnetDecoder decoder;
    std::string data;
    ByteWriter toData = [&data](std::string_view b) -> Status {
        data.append(b);
        return {};
    };
    TelnetCommandHandler onCommand = [&decoder](const TelnetCommand& c) {
        if (c.command == WILL && c.option == BINARY) {
            decoder.binary = true;
        }
    };
    decodeTelnet(decoder, bytes({'\r', 0, IAC, WILL, BINARY, '\r', 0}), toData, onCommand);
    EXPECT_EQ(visibleBytes(data), visibleBytes(bytes({'\r', '\r', 0})));
}

TEST(StreamDecoder, OverlongSubnegotiationKeepsOnlyItsStart) {
    std::string stream = bytes({IAC, SB, TTYPE});
    stream += std::string(3 * maxSubnegotiationSize, 'p');
    stream += bytes({IAC, SE, 'k'});
    size_t reported = 0;
    std::string data;
    TelnetDecoder decoder;
    decodeTelnet(
        decoder, stream,
        [&data](std::string_view b) -> Status {
            data.append(b);
            return {};
        },
        [&reported](const TelnetCommand& c) { reported = c.parameters.size(); });
    EXPECT_EQ(reported, maxSubnegotiationSize);
    EXPECT_EQ(data, "k");
    EXPECT_LE(decoder.parameters.capacity(), 2 * maxSubnegotiationSize);
}

TEST(StreamDecoder, DecodesWhatTheEncoderWroteForEveryByteValue) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    all += "\r\r\n\r";
    for (bool binary : {false, true}) {
        std::string encoded = encodeTelnetRead(all, binary);
        EXPECT_EQ(visibleBytes(decodeReads({encoded}, binary).data), visibleBytes(all))
            << "binary " << binary;
    }
}

}  // namespace
}  // namespace halyx
