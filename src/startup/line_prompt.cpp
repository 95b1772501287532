#include "startup/line_prompt.hpp"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace halyx {

namespace {

constexpr char controlC = 0x03;
constexpr char controlD = 0x04;
constexpr char backspace = 0x08;
constexpr char escape = 0x1B;
constexpr char del = 0x7F;

// One byte of input; nothing at the end of input or on an error.
bool readByte(int fd, char& byte) {
    for (;;) {
#ifdef _WIN32
        int n = _read(fd, &byte, 1);
#else
        ssize_t n = ::read(fd, &byte, 1);
#endif
        if (n == 1) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// Removes the last code point of the line.
void dropLastCodePoint(std::string& line) {
    size_t end = line.size();
    while (end > 0) {
        --end;
        if ((static_cast<unsigned char>(line[end]) & 0xC0) != 0x80) {
            break;
        }
    }
    line.resize(end);
}

// Skips the rest of an escape sequence: ESC [ params final, ESC O x, ESC x.
void skipEscapeSequence(int fd) {
    char byte = 0;
    if (!readByte(fd, byte)) {
        return;
    }
    if (byte == 'O') {
        (void)readByte(fd, byte);
        return;
    }
    if (byte != '[') {
        return;
    }
    while (readByte(fd, byte)) {
        if (byte >= 0x40 && byte <= 0x7E) {
            return;
        }
    }
}

}  // namespace

#ifdef _WIN32

Result<SavedInputMode> enterRawMode(int fd) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
        return makeError("standard input is not a console");
    }
    DWORD raw =
        mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
    if (!SetConsoleMode(console, raw)) {
        return makeError("cannot set the console mode");
    }
    SavedInputMode saved;
    saved.fd = fd;
    saved.consoleMode = mode;
    return saved;
}

Status restoreInputMode(const SavedInputMode& saved) {
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(saved.fd));
    if (console == INVALID_HANDLE_VALUE ||
        !SetConsoleMode(console, static_cast<DWORD>(saved.consoleMode))) {
        return makeError("cannot restore the console mode");
    }
    return {};
}

#else

Result<SavedInputMode> enterRawMode(int fd) {
    SavedInputMode saved;
    saved.fd = fd;
    if (tcgetattr(fd, &saved.mode) != 0) {
        return errnoError(errno);
    }
    termios raw = saved.mode;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        return errnoError(errno);
    }
    return saved;
}

Status restoreInputMode(const SavedInputMode& saved) {
    if (tcsetattr(saved.fd, TCSANOW, &saved.mode) != 0) {
        return errnoError(errno);
    }
    return {};
}

#endif

std::string readEchoedLine(int fd, const EchoSink& echo) {
    std::string line;
    char byte = 0;
    while (readByte(fd, byte)) {
        if (byte == '\r' || byte == '\n' || byte == controlC || byte == controlD) {
            break;
        }
        if (byte == del || byte == backspace) {
            if (!line.empty()) {
                dropLastCodePoint(line);
                echo("\b \b");
            }
            continue;
        }
        if (byte == escape) {
            skipEscapeSequence(fd);
            continue;
        }
        if (static_cast<unsigned char>(byte) < 0x20) {
            continue;
        }
        line += byte;
        echo(std::string_view(&byte, 1));
    }
    return line;
}

void skipInputLine(int fd) {
    char byte = 0;
    while (readByte(fd, byte) && byte != '\n') {
    }
}

}  // namespace halyx
