// The option negotiation right after the dial, driven on the session's loop.
#pragma once

#include <memory>

#include "gateway/session/session_run.hpp"
#include "runtime/task.hpp"

namespace halyx {

// For one third of a second reads the host in chunks of at most 512 bytes and
// answers its option requests; ordinary bytes reach the user and the log. Ends
// early when the host closes or the session is cancelled. Sets nawsActive.
std::shared_ptr<Completion<bool>> negotiateTelnet(const SessionRunPtr& run);

// Where the trace lines of the host's commands go in the session log, in the
// window and after it: a write that fails is reported with the negotiation's
// own text.
ByteWriter negotiationTraceLog(const SessionRun& run);

}  // namespace halyx
