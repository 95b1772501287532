#include "logging/compress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <zlib.h>

#include "common/text_format.hpp"
#include "logging/log_file.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

constexpr size_t readChunkSize = 1 << 20;

// A warning record: the message prefix, then the text.
void logWarning(const std::string& text) {
    logText(std::string(warnPrefix()) + text);
}

struct LogContent {
    bool missing = false;
    std::string bytes;
};

Result<LogContent> readWholeLog(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            return LogContent{true, {}};
        }
        return errnoError(err);
    }
    LogFile file(fd);
    LogContent content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        // Room for the final read that finds the end, so the buffer never regrows.
        content.bytes.reserve(static_cast<size_t>(info.st_size) + readChunkSize);
    }
    for (;;) {
        size_t used = content.bytes.size();
        content.bytes.resize(used + readChunkSize);
        ssize_t got = ::read(fd, content.bytes.data() + used, readChunkSize);
        if (got < 0 && errno == EINTR) {
            content.bytes.resize(used);
            continue;
        }
        if (got < 0) {
            return errnoError(errno);
        }
        content.bytes.resize(used + static_cast<size_t>(got));
        if (got == 0) {
            return content;
        }
    }
}

// Created (or truncated) for reading and writing, with exactly the --log-perm
// bits whatever the file-creation mask and whatever mode an old file had.
Result<LogFile> createCompressedFile(const std::string& path) {
    mode_t mode = static_cast<mode_t>(settings.logPerm & 07777);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return errnoError(errno);
    }
    LogFile file(fd);
    if (::fchmod(fd, mode) != 0) {
        return errnoError(errno);
    }
    return file;
}

// Closes what is still open when compression leaves early: the writer, then
// the compressed file.
struct CompressionCleanup {
    CompressionWriter& writer;
    LogFile& file;

    ~CompressionCleanup() {
        if (isWriterOpen(writer)) {
            Status closed = closeCompressionWriter(writer);
            if (!closed && closed.error().kind != ErrorKind::closedResource) {
                logWarning(strFormat("Error closing writer: %s", closed.error().message.c_str()));
            }
        }
        if (file.isOpen()) {
            Status closed = file.close();
            if (!closed && closed.error().kind != ErrorKind::closedResource) {
                logWarning(
                    strFormat("Error closing compressed file: %s", closed.error().message.c_str()));
            }
        }
    }
};

// Writes, completes and closes; the log is removed only when all of it worked.
void writeCompressedCopy(const std::string& logFilePath, const std::string& compressedPath,
                         const std::string& content, CompressionWriter& writer, LogFile& file) {
    CompressionCleanup cleanup{writer, file};
    std::string quoted = quoteText(compressedPath);

    Status written = writeCompressed(writer, content);
    if (!written) {
        logWarning(strFormat("Error writing to compressed file %s: %s", quoted.c_str(),
                             written.error().message.c_str()));
        return;
    }
    Status completed = closeCompressionWriter(writer);
    if (!completed) {
        logWarning(strFormat("Error closing writer for %s: %s", quoted.c_str(),
                             completed.error().message.c_str()));
        return;
    }
    Status closed = file.close();
    if (!closed) {
        logWarning(strFormat("Error closing compressed file %s: %s", quoted.c_str(),
                             closed.error().message.c_str()));
        return;
    }
    if (::unlink(logFilePath.c_str()) != 0) {
        Error removeError = errnoError(errno);
        logWarning(strFormat("Error removing original log %s after compression: %s",
                             quoteText(logFilePath).c_str(), removeError.message.c_str()));
    }
}

}  // namespace

std::optional<CompressionAlgo> compressionAlgoFromName(std::string_view name) {
    for (CompressionAlgo algo : {CompressionAlgo::gzip, CompressionAlgo::lzip, CompressionAlgo::xz,
                                 CompressionAlgo::zstd}) {
        if (name == compressionAlgoName(algo)) {
            return algo;
        }
    }
    return std::nullopt;
}

CompressionParams compressionParamsForLevel(std::string_view level) {
    if (level == "fast") {
        return CompressionParams{1, lzipFastDictionarySize, lzipFastMatchLenLimit, 1};
    }
    if (level == "high") {
        return CompressionParams{9, 1u << 29, 273, 19};
    }
    return CompressionParams{Z_DEFAULT_COMPRESSION, 1u << 23, 36, 3};
}

std::string compressedPathFor(const std::string& logFilePath, CompressionAlgo algo) {
    switch (algo) {
        case CompressionAlgo::gzip:
            return logFilePath + ".gz";
        case CompressionAlgo::lzip:
            return logFilePath + ".lz";
        case CompressionAlgo::xz:
            return logFilePath + ".xz";
        case CompressionAlgo::zstd:
            return logFilePath + ".zst";
    }
    return logFilePath;
}

void compressLogFile(const std::string& logFilePath) {
    Result<LogContent> content = readWholeLog(logFilePath);
    if (!content) {
        logWarning(strFormat("Failed to read log %s for compression: %s",
                             quoteText(logFilePath).c_str(), content.error().message.c_str()));
        return;
    }
    if (content->missing) {
        return;
    }
    CompressionParams params = compressionParamsForLevel(settings.compressLevel);
    std::optional<CompressionAlgo> algo = compressionAlgoFromName(settings.compressAlgo);
    if (!algo) {
        logWarning(strFormat("Unknown compression algorithm: %s", settings.compressAlgo.c_str()));
        return;
    }
    std::string compressedPath = compressedPathFor(logFilePath, *algo);
    Result<LogFile> file = createCompressedFile(compressedPath);
    if (!file) {
        logWarning(strFormat("Failed to create compressed file %s: %s",
                             quoteText(compressedPath).c_str(), file.error().message.c_str()));
        return;
    }
    std::string algoName(compressionAlgoName(*algo));
    Result<CompressionWriter> writer =
        openCompressionWriter(*algo, params, file->fd, content->bytes.size());
    if (!writer) {
        logWarning(strFormat("Error creating %s writer for %s: %s", algoName.c_str(),
                             quoteText(compressedPath).c_str(), writer.error().message.c_str()));
        Status closed = file->close();
        if (!closed) {
            logWarning(strFormat("Error closing compressed file after %s writer error: %s",
                                 algoName.c_str(), closed.error().message.c_str()));
        }
        return;
    }
    writeCompressedCopy(logFilePath, compressedPath, content->bytes, writer.value(), file.value());
}

}  // namespace halyx
