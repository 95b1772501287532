// The console's reports as the commands print them: each gathers what it
// shows, builds its text and writes it to standard output in one piece.
#pragma once

#include "console/configuration_report.hpp"

namespace halyx {

void showHelp();
void showStats();
// Holds the registry lock only while it copies what it lists.
void listConnections(bool truncate);
void listConfiguration();
void listTasks();

// The facts the configuration report is made from, as they are now.
ConfigurationFacts currentConfigurationFacts();

}  // namespace halyx
