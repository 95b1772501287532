#include "telnet/negotiation.hpp"

#include <string>

#include "telnet/telnet_codes.hpp"
#include "telnet/telnet_writer.hpp"

namespace halyx {

namespace {

// Everything one chunk's handling reaches.
struct ChunkContext {
    NegotiationState& state;
    const NegotiationIO& io;
    std::string_view termType;
    std::string_view userName;
    bool& nawsActive;
};

uint8_t byteAt(std::string_view chunk, size_t i) {
    return static_cast<uint8_t>(chunk[i]);
}

void trace(const ChunkContext& c, std::string_view line) {
    writeNegotiation(c.io.user, c.io.log, line, c.userName);
}

// An ordinary byte reaches the user and the log, each as a write of its own;
// failures of either are not reported.
void passDataByte(const ChunkContext& c, char b) {
    std::string_view one(&b, 1);
    (void)c.io.user(one);
    (void)c.io.log(one);
}

void answerTerminalType(const ChunkContext& c) {
    sendTerminalType(c.io, c.termType, c.userName);
}

// The position of the first IAC SE at or after from that lies wholly inside
// the chunk, or npos.
size_t findSubnegotiationEnd(std::string_view chunk, size_t from) {
    for (size_t k = from; k + 1 < chunk.size(); ++k) {
        if (byteAt(chunk, k) == telnet::IAC && byteAt(chunk, k + 1) == telnet::SE) {
            return k;
        }
    }
    return std::string_view::npos;
}

// IAC SB opt at i. Without an IAC SE in this chunk the parameter bytes are
// left to be passed on as ordinary bytes.
size_t handleSubnegotiation(const ChunkContext& c, std::string_view chunk, size_t i, uint8_t opt) {
    size_t parameters = i + 3;
    size_t end = findSubnegotiationEnd(chunk, parameters);
    if (end == std::string_view::npos) {
        return parameters;
    }
    c.state.spokeTelnet = true;
    trace(c, "[RCVD SB " + optName(opt) + " ... IAC SE]");
    if (opt == telnet::optTerminalType && end > parameters &&
        byteAt(chunk, parameters) == telnet::ttypeSEND) {
        answerTerminalType(c);
    }
    return end + 2;
}

// IAC cmd opt at i, all three inside the chunk. Returns where to go on.
size_t handleCommand(const ChunkContext& c, std::string_view chunk, size_t i) {
    uint8_t cmd = byteAt(chunk, i + 1);
    uint8_t opt = byteAt(chunk, i + 2);
    trace(c, "[RCVD " + cmdName(cmd) + " " + optName(opt) + "]");
    telnetState& option = c.state.options[opt];
    if (cmd >= telnet::WILL && cmd <= telnet::DONT) {
        c.state.spokeTelnet = true;
    }
    if (cmd == telnet::SB) {
        return handleSubnegotiation(c, chunk, i, opt);
    }
    if (cmd >= telnet::WILL && cmd <= telnet::DONT) {
        answerOptionCommand(option, cmd, opt, c.io, c.userName, c.nawsActive, OptionAnswerRules{});
    }
    return i + 3;  // other commands are not answered
}

// IAC at i. Returns where to go on.
size_t handleIAC(const ChunkContext& c, std::string_view chunk, size_t i) {
    size_t following = chunk.size() - i - 1;
    if (following >= 1) {
        uint8_t next = byteAt(chunk, i + 1);
        // IAC IAC is the data byte 255, and commands such as GA and NOP take
        // no option byte: neither may swallow the byte after them.
        if (next == telnet::IAC) {
            passDataByte(c, static_cast<char>(telnet::IAC));
            return i + 2;
        }
        if (isTwoByteCommand(next)) {
            trace(c, "[RCVD " + cmdName(next) + "]");
            return i + 2;
        }
    }
    if (following >= 2) {
        return handleCommand(c, chunk, i);
    }
    if (following == 1 && byteAt(chunk, i + 1) == telnet::SB) {
        trace(c, "[RCVD IAC SB (incomplete)]");
        return i + 2;
    }
    trace(c, "[RCVD IAC (incomplete)]");
    return i + 1;
}

}  // namespace

void handleNegotiationChunk(NegotiationState& state, std::string_view chunk,
                            const NegotiationIO& io, std::string_view termType,
                            std::string_view userName, bool& nawsActive) {
    ChunkContext c{state, io, termType, userName, nawsActive};
    size_t i = 0;
    while (i < chunk.size()) {
        if (byteAt(chunk, i) != telnet::IAC) {
            passDataByte(c, chunk[i]);
            ++i;
            continue;
        }
        i = handleIAC(c, chunk, i);
    }
}

namespace {

// Everything one answer reaches.
struct AnswerContext {
    const NegotiationIO& io;
    std::string_view userName;
    bool& nawsActive;
    const OptionAnswerRules& rules;
};

void answer(const AnswerContext& c, uint8_t cmd, uint8_t opt) {
    sendOptionAnswer(c.io, cmd, opt, c.userName);
}

// A refusal: in the window every time, after it once per option and direction.
void refuse(const AnswerContext& c, uint8_t cmd, uint8_t opt, bool& refused) {
    if (c.rules.afterWindow && refused) {
        return;
    }
    refused = true;
    answer(c, cmd, opt);
}

void onWill(const AnswerContext& c, uint8_t opt, telnetState& option) {
    if (!isAcceptedOption(opt)) {
        refuse(c, telnet::DONT, opt, option.refusedTheirs);
        return;
    }
    if (!option.theyWill) {
        option.theyWill = true;
        answer(c, telnet::DO, opt);
    }
}

void onWont(const AnswerContext& c, uint8_t opt, telnetState& option) {
    if (option.theyWill) {
        option.theyWill = false;
        answer(c, telnet::DONT, opt);
    }
}

// In the window DO NAWS is answered every time and kept apart from the
// option's flags; after it, only while no reports are on, and the answer is
// followed by the current window size.
void onDoNaws(const AnswerContext& c) {
    if (c.rules.afterWindow && c.nawsActive) {
        return;
    }
    c.nawsActive = true;
    answer(c, telnet::WILL, telnet::optNAWS);
    if (c.rules.afterWindow && c.rules.windowWidth != 0 && c.rules.windowHeight != 0) {
        sendNaws(c.io.host, c.rules.sessionId, c.rules.windowWidth, c.rules.windowHeight);
    }
}

void onDo(const AnswerContext& c, uint8_t opt, telnetState& option) {
    if (opt == telnet::optNAWS) {
        onDoNaws(c);
        return;
    }
    if (!isAcceptedOption(opt)) {
        refuse(c, telnet::WONT, opt, option.refusedOurs);
        return;
    }
    if (!option.weWill) {
        option.weWill = true;
        answer(c, telnet::WILL, opt);
    }
}

void onDont(const AnswerContext& c, uint8_t opt, telnetState& option) {
    if (opt == telnet::optNAWS && c.rules.afterWindow) {
        if (c.nawsActive) {
            c.nawsActive = false;
            answer(c, telnet::WONT, opt);
        }
        return;
    }
    if (option.weWill) {
        option.weWill = false;
        answer(c, telnet::WONT, opt);
    }
}

}  // namespace

void answerOptionCommand(telnetState& option, uint8_t cmd, uint8_t opt, const NegotiationIO& io,
                         std::string_view userName, bool& nawsActive,
                         const OptionAnswerRules& rules) {
    AnswerContext c{io, userName, nawsActive, rules};
    switch (cmd) {
        case telnet::WILL:
            onWill(c, opt, option);
            break;
        case telnet::WONT:
            onWont(c, opt, option);
            break;
        case telnet::DO:
            onDo(c, opt, option);
            break;
        default:
            onDont(c, opt, option);
            break;
    }
}

void sendOptionAnswer(const NegotiationIO& io, uint8_t cmd, uint8_t opt,
                      std::string_view userName) {
    char option = static_cast<char>(opt);
    sendIAC(io.host, cmd, std::string_view(&option, 1));
    writeNegotiation(io.user, io.log, "[SENT " + cmdName(cmd) + " " + optName(opt) + "]", userName);
}

void sendTerminalType(const NegotiationIO& io, std::string_view termType,
                      std::string_view userName) {
    if (termType.empty()) {
        sendOptionAnswer(io, telnet::WONT, telnet::optTerminalType, userName);
        return;
    }
    std::string reply;
    reply.reserve(6 + 2 * termType.size());
    reply += static_cast<char>(telnet::IAC);
    reply += static_cast<char>(telnet::SB);
    reply += static_cast<char>(telnet::optTerminalType);
    reply += static_cast<char>(telnet::ttypeIS);
    for (char b : termType) {
        reply += b;
        if (static_cast<uint8_t>(b) == telnet::IAC) {
            reply += b;
        }
    }
    reply += static_cast<char>(telnet::IAC);
    reply += static_cast<char>(telnet::SE);
    Status written = io.host(reply);
    if (!written) {
        logWriteFailure("Error writing TELNET TTYPE response", written.error());
    }
    std::string line = "[SENT SB " + optName(telnet::optTerminalType) + " IS ";
    line.append(termType);
    line += " IAC SE]";
    writeNegotiation(io.user, io.log, line, userName);
}

}  // namespace halyx
