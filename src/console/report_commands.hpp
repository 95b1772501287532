// The console's report commands: help, configuration, task list, connection
// lists, statistics, version, and the joke.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace halyx {

// Runs the command named by the first field when it is one of these, matched
// exactly, letter case included; returns whether it was.
bool runReportCommand(const std::vector<std::string>& fields);

// What "v" prints, from the build's own facts: the version line is logged by
// logVersionLine, the component table is versionTable's text. Startup installs
// them before the console reads its first line.
struct VersionReportHooks {
    std::function<void()> logVersionLine;
    std::function<std::string()> versionTable;
};
void installVersionReport(VersionReportHooks hooks);

// "v": the version line (logged, and shown on standard output even when the
// console log is quiet) and the component table.
void versionCommand();

}  // namespace halyx
