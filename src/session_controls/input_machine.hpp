// What happens to each byte the SSH user types: the escape menu, the Emacs
// keymap, or plain forwarding to the host.
//
// A pure state machine: the caller feeds it bytes, timer firings and the end of
// input, each with the current steady-clock time, and the machine does its
// writes through the context. The caller arms one timer for deadline() and
// calls onTimer when it fires. Before each onByte the caller sets the session's
// lastActivityTime and counts the byte in sshIn and sshInTotal (so a status
// report already includes the key that asked for it); the machine counts only
// the bytes it sends to the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_writer.hpp"
#include "process/clock.hpp"
#include "session_controls/escape_menu.hpp"
#include "stats/counters.hpp"

namespace halyx {

// How long a keymap sequence waits for its next byte.
inline constexpr std::chrono::milliseconds keymapByteTimeout{50};

struct InputState {
    bool menuMode = false;                 // the next byte is a menu selection
    std::string escSequence;               // keymap bytes not yet decided; empty when none
    std::optional<TimePoint> escDeadline;  // when the pending sequence goes out as it is
};

// The session's side of the machine. The writers are the host connection, the
// session log and the SSH channel, one call per write. The user's bytes go to
// host (which may encode them for the host's protocol); the escape menu's own
// commands go to menuHost as they are.
struct InputContext {
    ByteWriter host;
    ByteWriter menuHost;
    ByteWriter log;
    ByteWriter user;
    ChannelCloser closeChannel;
    std::string sessionId;  // for messages
    bool& keymapEnabled;
    StatusSnapshotSource statusSnapshot;
    Counter& telnetOut;  // the session's count of bytes sent to the host
};

// One byte from the user, received at now. A pending sequence whose deadline
// has already passed goes out first, as its timer would have sent it.
void onByte(InputState& state, const InputContext& context, char byte, TimePoint now);

// How many bytes from the front of bytes the machine would send on one by one,
// unchanged: no menu selection or keymap sequence is pending and none of them
// is the menu key or, with the keymap on, ESC.
size_t plainPrefixLength(const InputState& state, const InputContext& context,
                         std::string_view bytes);

// Such plain bytes, sent as one write (the same bytes as one onByte each, in
// fewer writes): counted as sent when the host write took them, then logged.
void onPlainBytes(const InputContext& context, std::string_view bytes);

// The keymap timer, fired at now. Does nothing unless a sequence is pending and
// its deadline has passed, so a timer left over from an earlier byte is harmless.
void onTimer(InputState& state, const InputContext& context, TimePoint now);

// The end of the user's input (cancellation or a read error): a pending
// sequence is sent unchanged.
void onEnd(InputState& state, const InputContext& context);

// A break request of the SSH client, between two of its bytes: a pending
// sequence goes first, unchanged, then what the menu's Break sends to the host
// and the log (no text for the user, nothing counted). A menu waiting for its
// selection goes on waiting.
void onBreak(InputState& state, const InputContext& context);

// When the timer must fire; absent when nothing waits.
std::optional<TimePoint> deadline(const InputState& state);

}  // namespace halyx
