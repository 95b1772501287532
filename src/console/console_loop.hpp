// The operator's console on standard input.
#pragma once

#include <string_view>

namespace halyx {

// Starts the console task (reads standard input until it ends).
void startAdminConsole();

// One line of operator input, run to its end before the next is read.
void runConsoleCommandLine(std::string_view line);

}  // namespace halyx
