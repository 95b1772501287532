// The request handler of a session channel: pty-req, shell, exec, subsystem,
// window-change and the rest. Runs inside libssh's callbacks, so it only
// records, writes to TELNET sockets (ours) and asks the link to close later.
#pragma once

#include "gateway/ssh/session_channel.hpp"

namespace halyx {

// Fills the channel's callback table (data, end of file, close and the
// requests) and installs it on its libssh channel, which must be attached.
void installChannelCallbacks(SessionChannel& channel);

}  // namespace halyx
