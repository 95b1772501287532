#include "logging/emoji_stripper.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "logging/utf8.hpp"

namespace halyx {

CountingWriter fdCountingWriter(int fd) {
    return [fd](std::string_view bytes) -> Result<size_t> {
        size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errnoError("write", errno);
            }
            written += static_cast<size_t>(n);
        }
        return written;
    };
}

Result<size_t> writeStripped(const emojiStripperWriter& stripper, std::string_view bytes) {
    std::string stripped = stripEmoji(bytes);
    Result<size_t> written = stripper.w(stripped);
    if (!written.ok()) {
        return wrapError("failed to write stripped content", written.error());
    }
    return written.value();
}

LogSink emojiStrippingSink(emojiStripperWriter stripper) {
    return [stripper = std::move(stripper)](std::string_view bytes) {
        (void)writeStripped(stripper, bytes);
    };
}

}  // namespace halyx
