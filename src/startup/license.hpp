// The licence text built into the program.
#pragma once

#include <string_view>

namespace halyx {

// The licence terms, lines ending in CR LF, without a line end after the last.
// Empty when no licence text is built in (then --license is not offered).
std::string_view licenseText();

// Writes the licence text and a line end to standard output.
void printLicense();

}  // namespace halyx
