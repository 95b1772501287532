// Compression of a finished log file into a copy next to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/compression_writer.hpp"

namespace halyx {

// The algorithm named by --compress-algo ("gzip", "lzip", "xz", "zstd"),
// nothing for any other name.
std::optional<CompressionAlgo> compressionAlgoFromName(std::string_view name);

// The settings behind a --compress-level name: "fast", "high", and the normal
// settings for every other name.
//   gzip: zlib level 1 / default / 9
//   lzip: the lzip tool's levels 0 (64 KiB, fast encoder) / 6 (8 MiB, match
//         length 36) / 512 MiB with match length 273
//   zstd: level 1 / 3 / 19
//   xz:   preset 6 whatever the level
CompressionParams compressionParamsForLevel(std::string_view level);

// The compressed file's name: the log path plus ".gz", ".lz", ".xz" or ".zst".
std::string compressedPathFor(const std::string& logFilePath, CompressionAlgo algo);

// Compresses the log with --compress-algo and --compress-level, creates the
// compressed file with the --log-perm bits and removes the log once the
// compressed file is complete and closed. A missing log is skipped quietly;
// every failure is logged and leaves the log in place. The whole log is read
// into memory first.
void compressLogFile(const std::string& logFilePath);

}  // namespace halyx
