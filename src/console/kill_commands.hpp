// Ending sessions from the console: one by its ID, or all of them.
//
// The registry lock is held only to find and remove the sessions, and again
// to hand each its termination notice and close (posted to the connection's
// own loop, which closes once the notice has been sent, at most 2 seconds
// later); the console lines and log records come between the two. So a
// client that has stopped reading, or a standard output nobody reads, never
// holds up the registry.
#pragma once

#include <string>

namespace halyx {

// Command "k <ID>": the session with exactly this ID, or the "not found" line.
void killConnection(const std::string& id);

// Command "k *": every registered session.
void killAllConnections();

}  // namespace halyx
