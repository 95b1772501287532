// The SSH gateway: its loops, listeners and the commands other threads send
// to connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "gateway/registry/connection.hpp"
#include "host_keys/host_key.hpp"

namespace halyx {

class LoopSet;

// Starts the event loops and one listener per --ssh-addr, with the host keys
// in the order Ed25519, RSA, ECDSA. A listener that cannot open is fatal.
void startListeners(const std::vector<HostKey>& hostKeys);

// The same without the fatal exit, for in-process use: returns the bound ports
// in the order of the addresses. loopCount 0 means one per CPU.
Result<std::vector<int>> startGateway(const std::vector<HostKey>& hostKeys,
                                      const std::vector<std::string>& addresses,
                                      size_t loopCount = 0);
// Stops listeners, closes every connection and stops the loops (tests).
void stopGateway();

LoopSet& gatewayLoops();

// From any thread: on the connection's loop, writes text (when not empty) to
// its current session channel, then closes the SSH connection once the text
// has been sent, or after 2 seconds. A connection already gone is skipped. A
// failed write is logged as "<failure> <ID>: <error>".
void closeConnectionWithNotice(const ConnectionPtr& record, std::string text,
                               std::string failure = "Error writing to channel for");

}  // namespace halyx
