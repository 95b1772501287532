// The version report of this build: one line and a table of components.
#pragma once

#include <string>

#include "startup/version_report.hpp"

namespace halyx {

// The facts of the running build: the generated build facts and the linked
// libraries' own version reports.
VersionFacts currentVersionFacts();

// "HALYX Proxy <version> (<date> g<commit>) [<os>/<arch>]".
std::string versionLine();

// With --version (or forceShow, for the usage text): the line and "\r\n" to
// standard output, then unless shortForm "\r\n", the table and "\r\n".
// Otherwise logs the line and ignores shortForm.
void printVersion(bool shortForm, bool forceShow = false);

// The component table as printed.
std::string versionTableText();

// The component table, to standard output.
void printVersionTable();

}  // namespace halyx
