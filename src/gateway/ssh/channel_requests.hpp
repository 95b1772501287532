// The request handler of a session channel: pty-req, shell, exec, subsystem,
// window-change and the rest. Runs inside libssh's callbacks, so it only
// records, writes to TELNET sockets (ours) and asks the link to close later.
#pragma once

#include <string_view>

#include "gateway/ssh/session_channel.hpp"

namespace halyx {

// Fills the channel's callback table (data, end of file, close and the
// requests) and installs it on its libssh channel, which must be attached.
void installChannelCallbacks(SessionChannel& channel);

// Answers a channel request libssh does not know, named as libssh's log named
// it (empty when it could not be told): true for success. A "break" (RFC
// 4335) joins the channel's input where the session takes breaks; every other
// request is refused.
bool answerUnknownRequest(SessionChannel& channel, std::string_view name);

}  // namespace halyx
