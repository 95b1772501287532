// Reading and writing host key files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

// The whole file. A file that does not exist gives an error of kind notFound.
Result<std::string> readKeyFile(const std::string& path);

// The path made absolute against the working directory and cleaned of "."
// and ".." parts and doubled slashes.
Result<std::string> absoluteKeyPath(const std::string& path);

// Creates (or truncates) the file with exactly the permission bits, whatever
// the umask, and writes the contents to disk. A file left half written is
// removed. The directory is not created.
Status writeNewKeyFile(const std::string& path, std::string_view contents, uint32_t permission);

}  // namespace halyx
