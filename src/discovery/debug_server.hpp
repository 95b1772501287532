// The optional HTTP debug server.
#pragma once

#include <string>

namespace halyx {

// Starts the debug HTTP server on the address in the background.
void debugInit(const std::string& address);

}  // namespace halyx
