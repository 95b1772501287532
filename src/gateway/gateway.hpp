// The SSH gateway as startup sees it.
#pragma once

#include <vector>

#include "startup/host_keys.hpp"

namespace halyx {

// Starts the event loops and one listener per --ssh-addr, with the host keys
// in the order Ed25519, RSA, ECDSA. A listener that cannot open is fatal.
void startListeners(const std::vector<HostKey>& hostKeys);

}  // namespace halyx
