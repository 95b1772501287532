// Texts a session shows its user: the per-user text files and error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

// The text files in the working directory.
inline constexpr char blockFile[] = "block.txt";
inline constexpr char denyFile[] = "deny.txt";
inline constexpr char issueFile[] = "issue.txt";

// The per-user variant of a text file: "<name>-<user>.txt" (the base name
// without its ".txt"), or nothing when the user name holds a path separator or
// "..", so the name always stays in the working directory.
std::optional<std::string> perUserFileName(std::string_view baseName, std::string_view userName);

// The per-user variant when there is one, else (or when it cannot be read) the
// base file. Error: "failed to read file: %w".
Result<std::string> getFileContent(std::string_view baseName, std::string_view userName);

// Every CR LF becomes LF, then every LF becomes CR LF; a lone CR stays.
std::string normalizeLineEnds(std::string_view text);

// Unless --no-sanitize: every character at U+0080 or above, and every byte
// that is not valid UTF-8, becomes "?".
std::string sanitizeNonASCII(std::string_view text);

}  // namespace halyx
