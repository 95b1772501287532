#include "gateway/session/host_telnet.hpp"

namespace halyx {

void HostTelnet::noteWindowChunk(std::string_view chunk, bool spokeTelnet) {
    halyx::noteWindowChunk(classifier_, chunk, spokeTelnet);
}

void HostTelnet::endWindow() {
    halyx::endWindow(classifier_);
}

void HostTelnet::fromHost(std::string_view chunk, TimePoint now, const ByteWriter& userData,
                          const HostAnswerContext& context) {
    if (classifier_.kind == HostKind::undecided) {
        std::string released = classifyFirstBytes(classifier_, chunk, now);
        release(released, userData, &context);
        return;
    }
    release(chunk, userData, &context);
}

void HostTelnet::fire(TimePoint now, const ByteWriter& userData) {
    std::string released = onClassifierTimer(classifier_, now);
    release(released, userData, nullptr);
}

void HostTelnet::release(std::string_view bytes, const ByteWriter& userData,
                         const HostAnswerContext* context) {
    if (bytes.empty()) {
        return;
    }
    if (classifier_.kind != HostKind::telnet || context == nullptr) {
        (void)userData(bytes);
        return;
    }
    decoder_.binary = hostSendsBinary(negotiation_);
    LateNegotiationContext late{context->io,         context->termType,    context->userName,
                                context->nawsActive, context->windowWidth, context->windowHeight,
                                context->sessionId};
    decodeTelnet(decoder_, bytes, userData, [this, &late](const TelnetCommand& command) {
        answerLateCommand(negotiation_, command, late);
        decoder_.binary = hostSendsBinary(negotiation_);
    });
}

Status HostTelnet::writeUserData(std::string_view bytes, const ByteWriter& host) {
    if (classifier_.kind != HostKind::telnet) {
        return host(bytes);
    }
    encoder_.binary = weSendBinary(negotiation_);
    return writeTelnetData(encoder_, bytes, host);
}

Status HostTelnet::finishUserRead(const ByteWriter& host) {
    return finishTelnetData(encoder_, host);
}

}  // namespace halyx
