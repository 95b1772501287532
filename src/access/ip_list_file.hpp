// The address list file: one network or address a line, comments and blank
// lines ignored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "access/ip_network.hpp"
#include "common/result.hpp"

namespace halyx {

// The longest line a list file may hold, its line feed included.
inline constexpr size_t ipListLineLimit = 65536;

// Reads one list file, in line order. Errors: the open error itself;
// "BAD IP OR CIDR BLOCK \"<line>\" ON LINE <n> [<path>]" for the first bad
// line (lines counted from 1, every line counted); "<path>: <cause>" for a
// read error, an over-long line included.
Result<std::vector<Network>> parseIPListFile(const std::string& path);

}  // namespace halyx
