// The host's TELNET for the whole session: the table of agreed options (kept
// from the negotiation window on), whether the host speaks TELNET at all, the
// decoder of its stream and the encoder of the user's bytes.
//
// With a TELNET host the host's commands are consumed and answered for the
// rest of the session, IAC IAC reaches the user as one 255, and the user's 255
// goes as IAC IAC (CR as CR NUL while BINARY is not agreed towards the host).
// With a raw host every byte goes through unchanged both ways, as the pumps
// have always relayed it. Until the host is decided the user's bytes go
// unchanged and the host's first bytes wait (see telnet/host_kind.hpp).
//
// Lives on the session's loop; every call comes from there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/byte_writer.hpp"
#include "process/clock.hpp"
#include "telnet/data_encoder.hpp"
#include "telnet/host_kind.hpp"
#include "telnet/late_negotiation.hpp"
#include "telnet/negotiation.hpp"
#include "telnet/stream_decoder.hpp"

namespace halyx {

// What answering the host's commands needs of the session.
struct HostAnswerContext {
    const NegotiationIO& io;  // host, user (trace lines with --debug-telnet), session log
    std::string_view termType;
    std::string_view userName;
    bool& nawsActive;
    uint32_t windowWidth;
    uint32_t windowHeight;
    std::string_view sessionId;
};

class HostTelnet {
public:
    explicit HostTelnet(TimePoint connectedAt) : classifier_(newHostClassifier(connectedAt)) {}

    // The window's table, shared with the answers after it.
    NegotiationState& negotiation() { return negotiation_; }

    // A chunk the window handled, and the window's end.
    void noteWindowChunk(std::string_view chunk, bool spokeTelnet);
    void endWindow();

    HostKind kind() const { return classifier_.kind; }
    bool speaksTelnet() const { return classifier_.kind == HostKind::telnet; }

    // One read of the host after the window, at now: the bytes for the user
    // go to userData (in runs, before any trace line a command writes), the
    // host's commands are answered.
    void fromHost(std::string_view chunk, TimePoint now, const ByteWriter& userData,
                  const HostAnswerContext& context);
    // While the host is undecided: when fire() must run.
    std::optional<TimePoint> deadline() const { return classifierDeadline(classifier_); }
    // The deadline passed: an undecided host is raw, its bytes held go to userData.
    void fire(TimePoint now, const ByteWriter& userData);

    // The user's bytes of one channel read, possibly in pieces, towards host;
    // finishUserRead ends the read (a CR waiting goes as CR NUL).
    Status writeUserData(std::string_view bytes, const ByteWriter& host);
    Status finishUserRead(const ByteWriter& host);

private:
    void release(std::string_view bytes, const ByteWriter& userData,
                 const HostAnswerContext* context);

    NegotiationState negotiation_;
    HostClassifier classifier_;
    TelnetDecoder decoder_;
    TelnetEncoder encoder_;
};

}  // namespace halyx
