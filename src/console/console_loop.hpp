// The operator's console on standard input.
#pragma once

namespace halyx {

// Starts the console task (reads standard input until it ends).
void startAdminConsole();

}  // namespace halyx
