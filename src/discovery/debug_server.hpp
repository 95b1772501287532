// The optional HTTP debug server: a dashboard that links to the process's
// exported variables, its profiling pages and a live runtime-statistics page.
// It has no authentication and shows nothing of the gateway's sessions.
#pragma once

#include <string>

#include "common/result.hpp"

namespace halyx {

// Logs the start and serves on the address ("host:port", ":6060") on its own
// thread; returns at once. When serving stops (the address cannot be bound,
// accepting fails), the process ends with status 1.
void debugInit(const std::string& address);

// Serves on the address until serving stops; the error says why.
Error serveDebugHttp(const std::string& address);

}  // namespace halyx
