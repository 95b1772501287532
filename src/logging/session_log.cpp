#include "logging/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "logging/compress.hpp"
#include "logging/log_directories.hpp"
#include "logging/log_sequence_numbers.hpp"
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

// Whether a compressed copy of the log exists: its name stays taken after
// the uncompressed log is gone (another gateway may have compressed it).
bool compressedCopyExists(const std::string& logPath) {
    for (CompressionAlgo algo : {CompressionAlgo::gzip, CompressionAlgo::lzip, CompressionAlgo::xz,
                                 CompressionAlgo::zstd}) {
        struct stat info {};
        if (::lstat(compressedPathFor(logPath, algo).c_str(), &info) == 0) {
            return true;
        }
    }
    return false;
}

// Opens directory/<prefix><N>.log with the number the sequence numbers hand
// out, and the next ones while a name is taken.
Result<DatedLog> openFirstFreeLog(const std::string& directory, const std::string& prefix,
                                  LogSequenceNumbers& numbers) {
    int64_t number = numbers.next(directory, prefix);
    for (int attempt = 1;; ++attempt) {
        std::string basePath = joinPath(directory, prefix + std::to_string(number));
        std::string logPath = basePath + ".log";
        Result<LogFile> file = openNewLogFile(logPath);
        if (file && !compressedCopyExists(logPath)) {
            return DatedLog{std::move(file.value()), std::move(basePath)};
        }
        if (file) {
            (void)file.value().close();  // ours, just made and empty: give the name back
            ::unlink(logPath.c_str());
        } else if (file.error().sysErrno != EEXIST) {
            return file.error();
        }
        if (attempt == maxNameAttempts || number == INT64_MAX) {
            return file ? errnoError(strFormat("open %s", logPath.c_str()), EEXIST) : file.error();
        }
        number = numbers.afterTaken(directory, prefix, number);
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
                                  std::chrono::system_clock::time_point now,
                                  LogSequenceNumbers& numbers) {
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
    Result<DatedLog> log = openFirstFreeLog(directory, prefix, numbers);
    if (!log) {
        return wrapError("failed to open log file", log.error());
    }
    waitGroupAdd(loggingWg);
    return log;
}

void closeAndCompressLog(LogFile file, const std::string& logFilePath) {
    Status closed = file.close();
    if (!closed) {
        waitGroupDone(loggingWg);
        return;
    }
    compressClosedLog(logFilePath);
}

void compressClosedLog(const std::string& logFilePath) {
    struct LowerOnExit {
        ~LowerOnExit() { waitGroupDone(loggingWg); }
    } lower;
    if (!settings.noCompress) {
        compressLogFile(logFilePath);
    }
}

}  // namespace halyx
