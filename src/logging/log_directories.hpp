// Creation of log directories with exact permission bits.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace halyx {

// Creates path and every missing parent. Each directory made here gets exactly
// perm (the file-creation mask does not cut it); directories that exist keep
// theirs. An existing entry that is not a directory is an error. Errors name
// the path that failed: "mkdir log/2025: Not a directory".
Status makeLogDirectories(const std::string& path, uint32_t perm);

// Creates the one directory path (its parent must exist) with exactly perm,
// or accepts it when it exists as a directory already.
Status makeLogDirectory(const std::string& path, uint32_t perm);

}  // namespace halyx
