// Closing a TCP connection without losing what was sent last.
//
// Closing a socket that still has unread input makes the kernel answer with a
// reset, and a reset makes the peer's kernel drop data it has not yet handed
// to its reader: the termination notice or a closing line would be lost. So
// our side sends its end of stream first and reads (and drops) what the peer
// still sends, until the peer closes too or a short time is up.
#pragma once

#include "runtime/event_loop.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

// Takes the descriptor over: shuts down its sending side, drains it until end
// of file or 2 seconds, then closes it. Loop thread only.
void closeLingering(EventLoop& loop, UniqueFd socket);

}  // namespace halyx
