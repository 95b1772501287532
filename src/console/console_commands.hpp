// The console's control commands: kill, deny, graceful and immediate
// shutdown, and the reload of the address lists.
#pragma once

#include <string>
#include <vector>

namespace halyx {

// Runs the command named by the first field when it is one of these, matched
// exactly, letter case included; returns whether it was.
bool runControlCommand(const std::vector<std::string>& fields);

// Command "r": reloads the address lists (the "no lists enabled" line first
// when neither list is configured). Also run for SIGHUP; one reload at a time.
void reloadCommand();

}  // namespace halyx
