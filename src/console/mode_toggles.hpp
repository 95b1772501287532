// The console's two switches: refusing new connections, and the graceful
// shutdown (refuse new connections, exit once the last one has ended).
#pragma once

namespace halyx {

// Command "d": sessions already running are not touched.
void toggleDenyNewConnections();

// Command "q": starts a graceful shutdown, or cancels the one pending. With no
// connection registered the shutdown signal fires at once.
void toggleGracefulShutdown();

}  // namespace halyx
