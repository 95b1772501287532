// Whether a session's host speaks TELNET, decided from what it sends first.
//
// A host is a TELNET host when, during the negotiation window, it sent at
// least one complete option command (IAC WILL, WONT, DO or DONT with its
// option byte) or a complete subnegotiation; or when nothing at all arrived
// during the window and the first bytes that arrive within firstBytesWait of
// the connection are an option command (a command cut by the end of a read
// waits up to cutCommandWait for its rest). Every other host is a raw host:
// raw TCP devices and serial servers in raw mode never send a command, and
// their 0xFF bytes are data.
//
// A pure state machine: the caller hands it what it reads and the times it
// reads them at, and arms one timer for classifierDeadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyx {

inline constexpr std::chrono::seconds firstBytesWait{3};
inline constexpr std::chrono::milliseconds cutCommandWait{100};

enum class HostKind : uint8_t { undecided, telnet, raw };

struct HostClassifier {
    using TimePoint = std::chrono::steady_clock::time_point;

    HostKind kind = HostKind::undecided;
    TimePoint connectedAt;
    bool windowOver = false;
    bool bytesInWindow = false;   // anything at all arrived during the window
    bool telnetInWindow = false;  // a complete option command or subnegotiation did
    std::string held;             // first bytes after the window: the start of a cut command
    TimePoint heldSince;
};

HostClassifier newHostClassifier(HostClassifier::TimePoint connectedAt);

// A chunk read during the window; spokeTelnet tells whether the window's
// handling found a complete option command or subnegotiation in it.
void noteWindowChunk(HostClassifier& classifier, std::string_view chunk, bool spokeTelnet);

// The window is over. Decides the host unless nothing arrived in it.
void endWindow(HostClassifier& classifier);

// A chunk read after the window while the host is undecided, at now. Returns
// the bytes released: once the host is decided, everything held so far and
// this chunk, to go the way classifier.kind says; nothing while undecided.
std::string classifyFirstBytes(HostClassifier& classifier, std::string_view chunk,
                               HostClassifier::TimePoint now);

// When the caller's timer must fire; absent once decided or during the window.
std::optional<HostClassifier::TimePoint> classifierDeadline(const HostClassifier& classifier);

// The timer, fired at now. Once the deadline has passed the host is raw and
// the bytes held are released; before it, nothing changes.
std::string onClassifierTimer(HostClassifier& classifier, HostClassifier::TimePoint now);

}  // namespace halyx
