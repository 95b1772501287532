// The usage text: the version line, one entry per option, the help switch and
// the home page.
#pragma once

#include <string>
#include <string_view>

#include "startup/options.hpp"

namespace halyx {

// The column where every help text begins: three blanks past the widest entry
// head, a switch's head counting room for "[=true|false]" (13 characters).
size_t helpColumn(const OptionSet& set);

// One option's entry: "  --name <kind>", blanks up to the column, the help
// text (continuation lines indented to the column), the shown default unless it
// is the zero value, and a line feed.
std::string usageEntry(const Option& option, size_t column);

// Everything after the version line: the "Usage for" heading with the program's
// path, the entries, the help switch and the home page line.
std::string usageBody(const OptionSet& set, std::string_view exePath);

// The program's own absolute path: the executable the system reports, else the
// first argument, else "proxy"; symbolic links resolved and made absolute where
// that works.
std::string resolveExePath(std::string_view firstArgument);

// Writes the whole usage text of the process-wide options to standard output.
void printUsage();

}  // namespace halyx
