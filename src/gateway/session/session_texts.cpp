#include "gateway/session/session_texts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8_decode.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errnoError("open " + path, errno);
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        int err = errno;
        ::close(fd);
        if (n < 0) {
            return errnoError("read " + path, err);
        }
        return content;
    }
}

bool safeForFileName(std::string_view userName) {
    return userName.find('/') == std::string_view::npos &&
           userName.find('\\') == std::string_view::npos &&
           userName.find("..") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> perUserFileName(std::string_view baseName, std::string_view userName) {
    if (!safeForFileName(userName)) {
        return std::nullopt;
    }
    std::string stripped(baseName);
    if (stripped.size() >= 4 && stripped.compare(stripped.size() - 4, 4, ".txt") == 0) {
        stripped.resize(stripped.size() - 4);
    }
    return stripped + "-" + std::string(userName) + ".txt";
}

Result<std::string> getFileContent(std::string_view baseName, std::string_view userName) {
    if (std::optional<std::string> perUser = perUserFileName(baseName, userName)) {
        Result<std::string> content = readWholeFile(*perUser);
        if (content) {
            return content;
        }
    }
    Result<std::string> base = readWholeFile(std::string(baseName));
    if (!base) {
        return wrapError("failed to read file", base.error());
    }
    return base;
}

std::string normalizeLineEnds(std::string_view text) {
    std::string unixStyle;
    unixStyle.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;  // the LF that follows stands for the pair
        }
        unixStyle += text[i];
    }
    std::string out;
    out.reserve(unixStyle.size() + unixStyle.size() / 16);
    for (char c : unixStyle) {
        if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string sanitizeNonASCII(std::string_view text) {
    if (settings.noSanitize) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        Utf8Step step = decodeUtf8(text, i);
        if (step.valid && step.codePoint < 0x80) {
            out += static_cast<char>(step.codePoint);
        } else {
            out += '?';
        }
        i += step.valid ? step.length : 1;
    }
    return out;
}

}  // namespace halyx
