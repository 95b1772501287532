#include "startup/log_directory.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"

namespace halyx {

namespace {

bool isDirectory(const std::string& path, bool followLinks) {
    struct stat info {};
    int rc = followLinks ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
    return rc == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The part of the path before its last element, or "" when there is none.
std::string parentOf(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') {
        --end;
    }
    while (end > 0 && path[end - 1] != '/') {
        --end;
    }
    // end is just past the separator before the last element
    if (end <= 1) {
        return std::string();
    }
    return path.substr(0, end - 1);
}

std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return std::string_view();
    }
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string resolveLinks(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string out = resolved;
    free(resolved);
    return out;
}

std::string makeAbsolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        return path;
    }
    return path.empty() ? std::string(cwd) : std::string(cwd) + "/" + path;
}

}  // namespace

Status makeDirectoryAll(const std::string& path, uint32_t perm) {
    if (isDirectory(path, true)) {
        return Status();
    }
    if (exists(path)) {
        return errnoError("mkdir " + path, ENOTDIR);
    }
    std::string parent = parentOf(path);
    if (!parent.empty()) {
        Status made = makeDirectoryAll(parent, perm);
        if (!made) {
            return made;
        }
    }
    if (mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
        int err = errno;
        // Someone else may have made it meanwhile, or the path ends in "/.".
        if (isDirectory(path, false)) {
            return Status();
        }
        return errnoError("mkdir " + path, err);
    }
    return Status();
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> elements;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view element = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
            continue;
        }
        elements.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out.append(elements[i]);
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

std::string finalLogDirectory(const std::string& path) {
    std::string absolute = makeAbsolute(resolveLinks(path));
    return cleanPath(trimSpace(absolute));
}

void prepareSessionLogDirectory(Settings& s) {
    if (s.noLog && s.consoleLog.empty()) {
        return;
    }
    Status made = makeDirectoryAll(s.logDir, s.logDirPerm);
    if (!made) {
        consoleLine(std::string(warnPrefix()) +
                    "ERROR: Failed to create session log directory: " + made.error().message);
        consoleLine(std::string(alertPrefix()) + "Session logging disabled.");
        s.noLog = true;
    }
    s.logDir = finalLogDirectory(s.logDir);
}

}  // namespace halyx
