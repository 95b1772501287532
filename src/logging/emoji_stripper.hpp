// A writer that removes the message prefix characters before the bytes reach
// the one behind it; it sits in front of the console log file, which is read
// with tools that do not all show pictures.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "logging/process_logger.hpp"

namespace halyx {

// A writer that reports how many bytes it accepted.
using CountingWriter = std::function<Result<size_t>(std::string_view bytes)>;

// Writes everything to fd, retrying short writes and EINTR; the count of bytes
// written, or the write's error.
CountingWriter fdCountingWriter(int fd);

struct emojiStripperWriter {
    CountingWriter w;
};

// Strips the bytes (stripEmoji) and writes them to stripper.w. Returns the
// number of bytes w accepted, or "failed to write stripped content: %w".
Result<size_t> writeStripped(const emojiStripperWriter& stripper, std::string_view bytes);

// The stripper as a destination of the process logger, which drops errors.
LogSink emojiStrippingSink(emojiStripperWriter stripper);

}  // namespace halyx
