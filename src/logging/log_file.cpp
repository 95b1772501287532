/*
 * Owns one descriptor, with -1 marking a file that is closed or moved from. LogFile::write and
 * close test that mark first; the loop over partial writes is in writeFully, which takes a bare
 * descriptor.
 */
#include "logging/log_file.hpp"

#include <unistd.h>

#include <cerrno>

namespace halyx {

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

LogFile::~LogFile() {
    (void)close();
}

Status LogFile::write(std::string_view bytes) {
    if (!isOpen()) {
        return fileAlreadyClosedError();
    }
    return writeFully(fd, bytes);
}

Status LogFile::close() {
    if (!isOpen()) {
        return fileAlreadyClosedError();
    }
    int closing = fd;
    // Cleared before the close, so a later close or the destructor cannot hit a descriptor number
    // that has been reused since.
    fd = -1;
    // Linux releases the descriptor even when close fails, EINTR included,
    // so it is never retried.
    if (::close(closing) != 0) {
        return errnoError(errno);
    }
    return {};
}

Status writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errnoError(errno);
        }
        if (written == 0) {
            return makeError("write made no progress");
        }
        // If 4 of 10 bytes went out, the next round offers the remaining 6.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Error fileAlreadyClosedError() {
    return makeError("file already closed", ErrorKind::closedResource);
}

}  // namespace halyx
