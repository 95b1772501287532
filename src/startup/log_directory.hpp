// The base directory of the session logs and the console log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "process/settings.hpp"

namespace halyx {

// The path with duplicate separators, "." and resolvable ".." elements removed
// and no trailing separator; "." for the empty path.
std::string cleanPath(std::string_view path);

// The path with symbolic links resolved and made absolute (each step kept out
// when it fails), trimmed of white space at both ends and cleaned.
std::string finalLogDirectory(const std::string& path);

// Startup: unless session logging is off and there is no console log, creates
// --log-dir. When that fails, says so on standard output and turns session
// logging off. Then --log-dir becomes its final form.
void prepareSessionLogDirectory(Settings& s);

}  // namespace halyx
