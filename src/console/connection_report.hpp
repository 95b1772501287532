// The console's connection list, built from a copy of the registry's records.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace halyx {

// What the list shows of one registered connection, copied under the
// registry lock.
struct ConnectionListEntry {
    std::string ID;
    std::string userName;
    std::string hostName;  // the client's address, host:port
    bool monitoring = false;
    std::string monitoredID;                        // for a monitoring session
    std::string targetHost;                         // empty until a target is chosen
    int targetPort = 0;                             // 0 for a UNIX-domain socket target
    std::chrono::nanoseconds sinceStart{0};         // the link time; also the sort key
    std::chrono::nanoseconds sinceLastActivity{0};  // the idle time
};

// Longer user names are shortened under "l".
inline constexpr size_t longestListedUserName = 21;

// The user name as "l" shows it: a name longer than 21 bytes becomes "..." and
// its last 18 bytes (a character cut there is left out whole). Sets shortened.
std::string listedUserName(std::string_view userName, bool truncate, bool& shortened);

// The whole report, oldest connection first: a blank line and the table, the
// note when a name was shortened, a blank line. With no connection, the one
// line "No active connections." after the timestamp.
std::string connectionListText(std::vector<ConnectionListEntry> entries, bool truncate,
                               std::string_view timestamp);

}  // namespace halyx
