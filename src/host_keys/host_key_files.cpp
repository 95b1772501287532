#include "host_keys/host_key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include <openssl/crypto.h>

#include "host_keys/host_key_openssl.hpp"

namespace halyx {

namespace {

// Closes the descriptor when it goes, unless closed on purpose before.
struct FileDescriptor {
    int fd = -1;

    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // The close whose failure matters: a write error may only show here.
    int closeNow() {
        int result = ::close(fd);
        fd = -1;
        return result;
    }
};

Status writeAll(int fd, std::string_view contents, const std::string& path) {
    while (!contents.empty()) {
        ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errnoError("write " + path, errno);
        }
        contents.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Status fillNewFile(FileDescriptor& file, std::string_view contents, const std::string& path,
                   uint32_t permission) {
    // The mode given to open() is cut by the umask; set the bits again.
    if (::fchmod(file.fd, static_cast<mode_t>(permission & 07777)) != 0) {
        return errnoError("chmod " + path, errno);
    }
    Status written = writeAll(file.fd, contents, path);
    if (!written) {
        return written;
    }
    if (::fsync(file.fd) != 0) {
        return errnoError("sync " + path, errno);
    }
    if (file.closeNow() != 0) {
        return errnoError("close " + path, errno);
    }
    return {};
}

}  // namespace

Result<std::string> readKeyFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return errnoError("open " + path, errno);
    }
    SecretBytes contents;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            OPENSSL_cleanse(buffer, sizeof buffer);
            return errnoError("read " + path, err);
        }
        if (got == 0) {
            break;
        }
        contents.bytes.append(buffer, static_cast<size_t>(got));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return std::move(contents.bytes);
}

Result<std::string> absoluteKeyPath(const std::string& path) {
    std::string joined = path;
    if (path.empty() || path.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return errnoError("getcwd", errno);
        }
        joined = std::string(cwd) + "/" + path;
    }
    std::string clean = std::filesystem::path(joined).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') {
        clean.pop_back();
    }
    return clean;
}

Status writeNewKeyFile(const std::string& path, std::string_view contents, uint32_t permission) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                               static_cast<mode_t>(permission & 07777)));
    if (file.fd < 0) {
        return errnoError("open " + path, errno);
    }
    Status filled = fillNewFile(file, contents, path, permission);
    if (!filled) {
        ::unlink(path.c_str());  // a half-written key would fail every later start
    }
    return filled;
}

}  // namespace halyx
