#include "telnet/late_negotiation.hpp"

#include <string>

#include "telnet/telnet_codes.hpp"
#include "telnet/telnet_writer.hpp"

namespace halyx {

namespace {

void trace(const LateNegotiationContext& c, std::string_view line) {
    writeNegotiation(c.io.user, c.io.log, line, c.userName);
}

void answer(const LateNegotiationContext& c, uint8_t cmd, uint8_t opt) {
    sendOptionAnswer(c.io, cmd, opt, c.userName);
}

void onWill(const LateNegotiationContext& c, uint8_t opt, telnetState& option) {
    if (!isAcceptedOption(opt)) {
        if (!option.refusedTheirs) {
            option.refusedTheirs = true;
            answer(c, telnet::DONT, opt);
        }
        return;
    }
    if (!option.theyWill) {
        option.theyWill = true;
        answer(c, telnet::DO, opt);
    }
}

void onWont(const LateNegotiationContext& c, uint8_t opt, telnetState& option) {
    if (option.theyWill) {
        option.theyWill = false;
        answer(c, telnet::DONT, opt);
    }
}

void onDoNaws(const LateNegotiationContext& c) {
    if (c.nawsActive) {
        return;
    }
    c.nawsActive = true;
    answer(c, telnet::WILL, telnet::optNAWS);
    if (c.windowWidth != 0 && c.windowHeight != 0) {
        sendNaws(c.io.host, c.sessionId, c.windowWidth, c.windowHeight);
    }
}

void onDo(const LateNegotiationContext& c, uint8_t opt, telnetState& option) {
    if (opt == telnet::optNAWS) {
        onDoNaws(c);
        return;
    }
    if (!isAcceptedOption(opt)) {
        if (!option.refusedOurs) {
            option.refusedOurs = true;
            answer(c, telnet::WONT, opt);
        }
        return;
    }
    if (!option.weWill) {
        option.weWill = true;
        answer(c, telnet::WILL, opt);
    }
}

void onDont(const LateNegotiationContext& c, uint8_t opt, telnetState& option) {
    if (opt == telnet::optNAWS) {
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

void onSubnegotiation(const LateNegotiationContext& c, const TelnetCommand& command) {
    trace(c, "[RCVD " + cmdName(telnet::SB) + " " + optName(command.option) + "]");
    trace(c, "[RCVD SB " + optName(command.option) + " ... IAC SE]");
    if (command.option == telnet::optTerminalType && !command.parameters.empty() &&
        static_cast<uint8_t>(command.parameters[0]) == telnet::ttypeSEND) {
        sendTerminalType(c.io, c.termType, c.userName);
    }
}

}  // namespace

void answerLateCommand(NegotiationState& state, const TelnetCommand& command,
                       const LateNegotiationContext& context) {
    const uint8_t cmd = command.command;
    const uint8_t opt = command.option;
    if (cmd == telnet::SB) {
        onSubnegotiation(context, command);
        return;
    }
    if (cmd < telnet::WILL || cmd > telnet::DONT) {
        trace(context, "[RCVD " + cmdName(cmd) + "]");
        return;  // commands without an option get no answer
    }
    trace(context, "[RCVD " + cmdName(cmd) + " " + optName(opt) + "]");
    telnetState& option = state.options[opt];
    switch (cmd) {
        case telnet::WILL:
            onWill(context, opt, option);
            break;
        case telnet::WONT:
            onWont(context, opt, option);
            break;
        case telnet::DO:
            onDo(context, opt, option);
            break;
        default:
            onDont(context, opt, option);
            break;
    }
}

bool hostSendsBinary(const NegotiationState& state) {
    auto it = state.options.find(telnet::optBinary);
    return it != state.options.end() && it->second.theyWill;
}

bool weSendBinary(const NegotiationState& state) {
    auto it = state.options.find(telnet::optBinary);
    return it != state.options.end() && it->second.weWill;
}

}  // namespace halyx
