#include "host_keys/host_key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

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

namespace {

// The directory part of a path ("." for a bare file name).
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new, empty file beside the final one, named after it with a unique
// ending: ".<name>.XXXXXX".
Result<std::string> createTemporaryBeside(const std::string& path, int& fd) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string pattern = prefix + "." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        return errnoError("open " + path, errno);
    }
    return std::string(buffer.data());
}

// Makes the rename itself durable.
Status syncDirectory(const std::string& dir) {
    FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0) {
        return errnoError("open " + dir, errno);
    }
    if (::fsync(directory.fd) != 0) {
        return errnoError("sync " + dir, errno);
    }
    return {};
}

}  // namespace

Status writeNewKeyFile(const std::string& path, std::string_view contents, uint32_t permission) {
    // The key is written whole into a file of its own and only then given its
    // name, so that no crash, kill or full disk ever leaves half a key under
    // the name every later start reads.
    int fd = -1;
    Result<std::string> temporary = createTemporaryBeside(path, fd);
    if (!temporary) {
        return temporary.error();
    }
    FileDescriptor file(fd);
    Status filled = fillNewFile(file, contents, path, permission);
    if (filled && ::rename(temporary->c_str(), path.c_str()) != 0) {
        filled = errnoError("rename " + path, errno);
    }
    if (!filled) {
        ::unlink(temporary->c_str());
        return filled;
    }
    return syncDirectory(directoryOf(path));
}

}  // namespace halyx
