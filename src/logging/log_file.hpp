// An open log file: a file descriptor that is closed on every path.
//
// Writes are unbuffered: each call hands its bytes to the kernel at once, in a
// single write(2) unless the kernel takes only part of them, so with O_APPEND
// two writers never interleave inside one call.
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace halyx {

struct LogFile {
    int fd = -1;

    LogFile() = default;
    explicit LogFile(int openFd) : fd(openFd) {}
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    LogFile(LogFile&& other) noexcept : fd(other.fd) { other.fd = -1; }
    LogFile& operator=(LogFile&& other) noexcept;
    ~LogFile();  // closes a file still open; a failure there goes unreported

    bool isOpen() const { return fd >= 0; }

    // All of bytes, or the error that stopped them.
    Status write(std::string_view bytes);

    // Closes the file; the descriptor is released even when the close reports
    // an error. Closing a file that is not open fails with closedResource.
    Status close();
};

// Writes all of bytes to fd, continuing after a partial write or a signal.
Status writeFully(int fd, std::string_view bytes);

// The error for a use of a file that was closed already.
Error fileAlreadyClosedError();

}  // namespace halyx
