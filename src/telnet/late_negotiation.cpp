#include "telnet/late_negotiation.hpp"

#include <string>

#include "telnet/telnet_codes.hpp"
#include "telnet/telnet_writer.hpp"

namespace halyx {

namespace {

void trace(const LateNegotiationContext& c, std::string_view line) {
    writeNegotiation(c.io.user, c.io.log, line, c.userName);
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
    OptionAnswerRules rules{true, context.windowWidth, context.windowHeight, context.sessionId};
    answerOptionCommand(state.options[opt], cmd, opt, context.io, context.userName,
                        context.nawsActive, rules);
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
