// Waiting for every session log to be closed and compressed.
#pragma once

namespace halyx {

// Blocks until loggingWg is zero. Never call it on an event loop.
void waitForSessionLogs();

}  // namespace halyx
