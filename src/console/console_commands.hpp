// The console's command table: one line of operator input, run to its end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halyx {

// The fields of a line, split at runs of white space (CR and LF included).
std::vector<std::string> splitFields(std::string_view line);

// Runs one line: the first field must match a command exactly, letter case
// included; a line without fields does nothing.
void runConsoleLine(std::string_view line);

// Command "r": reloads the address lists (the "no lists enabled" line first
// when neither list is configured). Also run for SIGHUP; one reload at a time.
void reloadCommand();

}  // namespace halyx
