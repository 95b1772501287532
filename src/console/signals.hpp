// What a Unix daemon's users expect of its signals, through the console's own
// paths so the lines and the exit status are the same: SIGTERM and SIGINT
// start the immediate shutdown (as "Q"), SIGHUP reloads the address lists (as
// "r").
#pragma once

namespace halyx {

// Installs the handlers and starts the thread that acts on them. Until then
// the signals keep their default actions.
void startSignalHandling();

}  // namespace halyx
