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

// Writes the contents to disk as a new file with exactly the permission bits,
// whatever the umask: into a temporary file beside it (".<name>.XXXXXX",
// given those bits before its first byte), synced, then renamed over the path
// (an existing file there is replaced) and the directory synced. So the path
// holds either no file or the whole key, even after a crash. A failed write
// removes the temporary file; one a killed process left stays and is never
// read. Errors name the path. The directory is not created.
Status writeNewKeyFile(const std::string& path, std::string_view contents, uint32_t permission);

}  // namespace halyx
