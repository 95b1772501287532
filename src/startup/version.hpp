// The version report: one line and a table of components.
#pragma once

#include <string>

namespace halyx {

// "HALYX Proxy <version> (<date> g<commit>) [<os>/<arch>]".
std::string versionLine();

// With --version (or forced for the usage text): the line and "\r\n" to standard
// output, then unless shortForm "\r\n", the table and "\r\n". Without it: logs
// the line.
void printVersion(bool shortForm, bool forceShow = false);

// The component table, to standard output.
void printVersionTable();

}  // namespace halyx
