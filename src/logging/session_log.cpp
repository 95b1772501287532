#include "logging/session_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>

#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "logging/compress.hpp"
#include "logging/log_directories.hpp"
#include "process/clock.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

// How many taken names one creation steps over before it gives up.
constexpr int maxNameAttempts = 1000;

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) {
        return name;
    }
    if (directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

// The directory name for the client: the sanitized host part, "" when there
// is no address or it has no port to split off.
std::string addressDirectoryName(const std::optional<std::string>& addr) {
    Result<HostPort> split = splitHostPort(addr ? *addr : "unknown");
    if (!split) {
        return "";
    }
    return sanitizeIP(split->host);
}

std::tm localParts(std::chrono::system_clock::time_point now) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

// The number in an entry "<prefix><number>[.rest]", if it is one.
std::optional<int64_t> sequenceOf(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(prefix.size());
    rest = rest.substr(0, rest.find('.'));
    int64_t number = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || end != rest.data() + rest.size()) {
        return std::nullopt;
    }
    return number;
}

// One more than the largest number among the directory's entries with the
// prefix; 1 when there is none or the directory cannot be read.
int64_t nextSequenceNumber(const std::string& directory, std::string_view prefix) {
    int64_t highest = 0;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return 1;
    }
    while (const dirent* entry = ::readdir(listing)) {
        std::optional<int64_t> number = sequenceOf(entry->d_name, prefix);
        // A number with no successor cannot be followed; it is passed over.
        if (number && *number > highest && *number < INT64_MAX) {
            highest = *number;
        }
    }
    ::closedir(listing);
    return highest + 1;
}

// A new file with exactly the --log-perm bits; fails with EEXIST when the name
// is taken.
Result<LogFile> openNewLogFile(const std::string& path) {
    mode_t mode = static_cast<mode_t>(settings.logPerm & 07777);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return errnoError(strFormat("open %s", path.c_str()), errno);
    }
    LogFile file(fd);
    if (::fchmod(fd, mode) != 0) {
        Error error = errnoError(strFormat("chmod %s", path.c_str()), errno);
        (void)file.close();
        ::unlink(path.c_str());
        return error;
    }
    return file;
}

// Opens directory/<prefix><N>.log for the first free N from firstNumber on.
Result<DatedLog> openFirstFreeLog(const std::string& directory, const std::string& prefix,
                                  int64_t firstNumber) {
    int64_t number = firstNumber;
    for (int attempt = 1;; ++attempt, ++number) {
        std::string basePath = joinPath(directory, prefix + std::to_string(number));
        Result<LogFile> file = openNewLogFile(basePath + ".log");
        if (file) {
            return DatedLog{std::move(file.value()), std::move(basePath)};
        }
        bool taken = file.error().sysErrno == EEXIST;
        if (!taken || attempt == maxNameAttempts || number == INT64_MAX) {
            return file.error();
        }
    }
}

}  // namespace

std::string sanitizeIP(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == ':' || c == '.') {
            c = '_';
        }
    }
    return out;
}

Result<DatedLog> createDatedLog(const std::string& sid, const std::optional<std::string>& addr) {
    return createDatedLogAt(sid, addr, wallNow());
}

Result<DatedLog> createDatedLogAt(const std::string& sid, const std::optional<std::string>& addr,
                                  std::chrono::system_clock::time_point now) {
    std::string addressName = addressDirectoryName(addr);
    std::tm parts = localParts(now);

    std::string dateDirectory = joinPath(
        settings.logDir,
        strFormat("%04d/%02d/%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday));
    Status made = makeLogDirectories(dateDirectory, settings.logDirPerm);
    if (!made) {
        return wrapError("failed to create log directory", made.error());
    }
    std::string directory = dateDirectory;
    if (!addressName.empty()) {
        directory = joinPath(dateDirectory, addressName);
        made = makeLogDirectory(directory, settings.logDirPerm);
        if (!made) {
            return wrapError("failed to create log subdirectory", made.error());
        }
    }

    std::string prefix =
        strFormat("%02d%02d%02d_%s_", parts.tm_hour, parts.tm_min, parts.tm_sec, sid.c_str());
    Result<DatedLog> log =
        openFirstFreeLog(directory, prefix, nextSequenceNumber(directory, prefix));
    if (!log) {
        return wrapError("failed to open log file", log.error());
    }
    waitGroupAdd(loggingWg);
    return log;
}

void closeAndCompressLog(LogFile file, const std::string& logFilePath) {
    struct LowerOnExit {
        ~LowerOnExit() { waitGroupDone(loggingWg); }
    } lower;
    Status closed = file.close();
    if (!closed || settings.noCompress) {
        return;
    }
    compressLogFile(logFilePath);
}

}  // namespace halyx
