// The name of the channel request libssh is handing over right now.
//
// libssh 0.10 hands a server a channel request it does not know (a "break",
// say) as SSH_CHANNEL_REQUEST_UNKNOWN, without its name. It does log the name:
// its log line "Received a <name> channel_request for channel (<local>:<remote>)
// (want_reply=<0|1>)" comes right before the request reaches the message
// callback, on the same thread and in the same packet dispatch. libssh keeps
// its log level and log callback per thread, so every thread that runs libssh
// listens to its own log at the level of that line and keeps the name of the
// request in that packet, nothing else. libssh's other lines go nowhere, as
// they did before (its log stayed off).
#pragma once

#include <optional>

#include "gateway/ssh/channel_request_line.hpp"

namespace halyx {

// Installs the listener on the calling thread, not yet listening; later calls
// on it do nothing. Call it before libssh first runs on the thread.
void captureChannelRequestNames();

// Whether libssh on this thread formats its lines (at the level of the
// channel-request line) for the listener, or formats none. Formatting costs
// about 2,500 instructions a line and libssh writes three or four lines for
// every packet it sends, so listening is on only while libssh may read packets
// of a connection whose session takes breaks: it is switched off before
// libssh builds our packets, and back on at the start of every poll of such a
// connection (see captureSwitchFd).
void listenForChannelRequests(bool on);

// A descriptor that is always ready to read, one for the process (made with
// the SSH server). libssh 0.10 calls the callbacks of one poll in the order
// their descriptors joined the event, so this descriptor, added to a
// session's event before the session, has its callback called at the start
// of every poll of the session, before libssh reads a packet: in the polls
// libssh runs inside a write too.
int captureSwitchFd();

// The channel request of the packet libssh dispatches now on this thread,
// taken once: a second call, or a call after libssh went on to its next
// packet, finds nothing.
std::optional<CapturedChannelRequest> takeCapturedChannelRequest();

}  // namespace halyx
