// Address lists and the access decision for each session.
#pragma once

#include <string>
#include <string_view>

namespace halyx {

enum class AccessVerdictKind { allowed, rejected, exempted, invalidAddress };

struct AccessVerdict {
    AccessVerdictKind kind = AccessVerdictKind::allowed;
    std::string detail;  // matched network text, or the host text for invalidAddress
};

// Loads every enabled list file and publishes the lists.
void reloadLists();

// The decision for one client, given its remote address text (host:port).
AccessVerdict checkAccess(std::string_view remoteAddress);

}  // namespace halyx
