// The blacklist and the whitelist, and the access decision for each session.
//
// Both lists are published together as one immutable snapshot: a reload
// builds the new lists completely and swaps them in at once, so a decision
// sees either the lists before a reload or those after it, never a mix.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/ip_network.hpp"

namespace halyx {

struct AccessLists {
    std::vector<Network> blacklistedNetworks;
    std::vector<Network> whitelistedNetworks;
    // Whitelist only: the blacklist is the two catch-all networks.
    bool blacklistIsCatchAll = false;
};

// The lists now in force (empty ones at process start).
std::shared_ptr<const AccessLists> currentAccessLists();

// Reads every configured list file (--blacklist, --whitelist) and publishes
// the lists, or, when any file fails, logs why and changes nothing. With a
// whitelist and no blacklist, the blacklist is the two catch-all networks.
void reloadLists();

enum class AccessVerdictKind { allowed, rejected, exempted, invalidAddress };

struct AccessVerdict {
    AccessVerdictKind kind = AccessVerdictKind::allowed;
    // The matched network's text; the host text for invalidAddress.
    std::string detail;
};

// The decision for one client, given its remote address text (host:port, an
// IPv6 host in brackets; empty when unknown).
AccessVerdict checkAccess(std::string_view remoteAddress);

// Test hook: publishes the given lists as they are.
void publishAccessLists(AccessLists lists);

}  // namespace halyx
