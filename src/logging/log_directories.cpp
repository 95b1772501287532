/*
 * Builds a log folder path from the top down. makeLogDirectories climbs through parentOf until it
 * meets an existing entry or runs out of parents, then makes each level with makeLogDirectory on
 * the way back. The first level that fails ends the work, and its Error is passed up unchanged.
 */
#include "logging/log_directories.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/text_format.hpp"

namespace halyx {

namespace {

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Error mkdirError(const std::string& path, int err) {
    return errnoError(strFormat("mkdir %s", path.c_str()), err);
}

// The parent of path, "" when path has none ("log" or "/").
std::string parentOf(const std::string& path) {
    // Skips trailing slashes, then the last name, then the slashes before it: "log/2025//" has end
    // 7, slash 3 and parentEnd 2, which leaves "log".
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return "";
    }
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) {
        return "";
    }
    size_t parentEnd = path.find_last_not_of('/', slash);
    if (parentEnd == std::string::npos) {
        return "/";
    }
    return path.substr(0, parentEnd + 1);
}

}  // namespace

Status makeLogDirectory(const std::string& path, uint32_t perm) {
    mode_t mode = static_cast<mode_t>(perm & 07777);
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved at once, because the stat inside isDirectory may overwrite errno.
        int err = errno;
        if (err == EEXIST) {
            // Made by someone else meanwhile, or there all along.
            return isDirectory(path) ? Status{} : mkdirError(path, ENOTDIR);
        }
        return mkdirError(path, err);
    }
    // mkdir applied the file-creation mask; the directory is ours to widen.
    if (::chmod(path.c_str(), mode) != 0) {
        return errnoError(strFormat("chmod %s", path.c_str()), errno);
    }
    return {};
}

Status makeLogDirectories(const std::string& path, uint32_t perm) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? Status{} : mkdirError(path, ENOTDIR);
    }
    std::string parent = parentOf(path);
    // Ends the recursion: a one-part relative path has no parent to make, and the root is not
    // created.
    if (!parent.empty() && parent != "/") {
        Status made = makeLogDirectories(parent, perm);
        if (!made) {
            return made;
        }
    }
    return makeLogDirectory(path, perm);
}

}  // namespace halyx
