#include "startup/log_directory.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "logging/log_directories.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"

namespace halyx {

namespace {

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
    // Exactly --log-dir-perm, for the directory and every parent made here,
    // whatever the umask: as the dated folders below it get.
    Status made = makeLogDirectories(s.logDir, s.logDirPerm);
    if (!made) {
        consoleLine(std::string(warnPrefix()) +
                    "ERROR: Failed to create session log directory: " + made.error().message);
        consoleLine(std::string(alertPrefix()) + "Session logging disabled.");
        s.noLog = true;
    }
    s.logDir = finalLogDirectory(s.logDir);
}

}  // namespace halyx
