// Runs a session's script against the data it reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/client_session.hpp"

namespace halyx::bench {

enum class ScriptStep {
    waiting,   // blocked on input or on a release
    stalled,   // must not be read until released
    finished,  // the script is over; close the session
    failed,
};

// Runs what can run now: actions that need no input, then all input the session has.
ScriptStep runScript(ClientSession& session, uint64_t releaseCount);

// Whether the session waits for a time or a gate: the worker looks at it again
// without any input or release.
bool waitsOnTimeOrGate(const ClientSession& session);

// Whether the session sits in a hold or stall that `releaseCount` lets go.
bool releasedBy(const ClientSession& session, uint64_t releaseCount);

}  // namespace halyx::bench
