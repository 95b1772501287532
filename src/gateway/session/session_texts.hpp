// Texts a session shows its user: the per-user text files and error texts.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

// The text files in the working directory.
inline constexpr char blockFile[] = "block.txt";
inline constexpr char denyFile[] = "deny.txt";
inline constexpr char issueFile[] = "issue.txt";

// The per-user variant "<name>-<user>.txt" when the user name has no path
// separator and no "..", else (or when it cannot be read) the base file.
// Error: "failed to read file: %w".
Result<std::string> getFileContent(std::string_view baseName, std::string_view userName);

// Every CR LF becomes LF, then every LF becomes CR LF; a lone CR stays.
std::string normalizeLineEnds(std::string_view text);

// Unless --no-sanitize: every character at U+0080 or above, and every byte
// that is not valid UTF-8, becomes "?".
std::string sanitizeNonASCII(std::string_view text);

}  // namespace halyx
