#include "common/result.hpp"

#include <cerrno>
#include <cstring>

namespace halyx {

namespace {

ErrorKind kindOfErrno(int err) {
    switch (err) {
        case ENOENT:
            return ErrorKind::notFound;
        case ETIMEDOUT:
            return ErrorKind::timedOut;
        case EPIPE:
        case ECONNRESET:
            return ErrorKind::endOfFile;
        case EBADF:
            return ErrorKind::closedResource;
        default:
            return ErrorKind::generic;
    }
}

}  // namespace

Error errnoError(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return Error{text, kindOfErrno(err), err};
}

Error errnoError(std::string_view context, int err) {
    return wrapError(context, errnoError(err));
}

}  // namespace halyx
