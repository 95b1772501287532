#include "logging/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "common/utf8_decode.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>

#include "logging/process_logger.hpp"
#endif

namespace halyx {

bool haveUTF8console = false;

namespace {

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Whether the text holds "utf", any one optional character, then "8", in
// any letter case (UTF-8, utf8, UTF_8).
bool mentionsUtf8(std::string_view text) {
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
        if (lower(text[i]) != 'u' || lower(text[i + 1]) != 't' || lower(text[i + 2]) != 'f') {
            continue;
        }
        if (i + 3 < text.size() && text[i + 3] == '8') {
            return true;
        }
        if (i + 4 < text.size() && text[i + 4] == '8') {
            return true;
        }
    }
    return false;
}

bool localeSaysUtf8(const Utf8Environment& env) {
    for (const std::string* value : {&env.lcAll, &env.lcCtype, &env.lang, &env.term}) {
        if (!value->empty() && mentionsUtf8(*value)) {
            return true;
        }
    }
    return false;
}

#ifdef _WIN32

// Runs "cmd /C chcp" with standard output pointed at the null device while it
// runs; true when its output names code page 65001.
bool windowsCodePageIsUtf8() {
    HANDLE nullDevice = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (nullDevice == INVALID_HANDLE_VALUE) {
        return false;
    }
    HANDLE savedStdout = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, nullDevice);
    std::string output;
    bool ran = false;
    if (FILE* command = _popen("cmd /C chcp", "r")) {
        char buffer[256];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, command)) > 0) {
            output.append(buffer, n);
        }
        ran = _pclose(command) == 0;
    }
    SetStdHandle(STD_OUTPUT_HANDLE, savedStdout);
    if (!CloseHandle(nullDevice)) {
        logf("%sError closing null: %s", std::string(warnPrefix()).c_str(),
             ("Windows error " + std::to_string(GetLastError())).c_str());
    }
    return ran && output.find("65001") != std::string::npos;
}

// Draws "┌─" at the start of the line and erases it again; a console that
// takes all seven bytes shows UTF-8.
bool windowsConsoleProbe() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        return false;
    }
    static constexpr char probe[] = "\r\u250C\u2500";
    static constexpr char erase[] = "\b\b  \r";
    DWORD written = 0;
    BOOL ok = WriteFile(out, probe, sizeof probe - 1, &written, nullptr);
    DWORD ignored = 0;
    WriteFile(out, erase, sizeof erase - 1, &ignored, nullptr);
    return ok && written == sizeof probe - 1;
}

#endif

std::string_view prefixOrEmpty(std::string_view withEmoji) {
    return haveUTF8console ? withEmoji : std::string_view();
}

constexpr std::array<char32_t, 20> stripSet = {
    0x274C,  0x1F30D, 0x1F41B, 0x1F44B, 0x1F44D, 0x1F480, 0x1F49A, 0x1F4A5, 0x1F4CB, 0x1F4E1,
    0x1F511, 0x1F514, 0x1F525, 0x1F527, 0x1F534, 0x1F535, 0x1F6A8, 0x1F7E1, 0x1F7E2, 0x1F95A,
};

}  // namespace

Utf8Environment currentUtf8Environment() {
    Utf8Environment env;
    env.forceUtf8 = envOrEmpty("PROXY_FORCE_UTF8");
    env.forceNoUtf8 = envOrEmpty("PROXY_FORCE_NO_UTF8");
    env.stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
#ifdef _WIN32
    env.codePageIsUtf8 = windowsCodePageIsUtf8;
    env.consoleProbe = windowsConsoleProbe;
#endif
    env.lcAll = envOrEmpty("LC_ALL");
    env.lcCtype = envOrEmpty("LC_CTYPE");
    env.lang = envOrEmpty("LANG");
    env.term = envOrEmpty("TERM");
    return env;
}

bool detectUtf8(const Utf8Environment& env) {
    if (env.forceUtf8 == "1") {
        return true;
    }
    if (env.forceNoUtf8 == "1") {
        return false;
    }
    if (!env.stdoutIsTerminal) {
        return false;
    }
    if (env.codePageIsUtf8 && env.codePageIsUtf8()) {
        return true;
    }
    if (localeSaysUtf8(env)) {
        return true;
    }
    return env.consoleProbe && env.consoleProbe();
}

bool haveUTF8support() {
    static std::once_flag utf8SupportOnce;
    static bool utf8Support = false;
    std::call_once(utf8SupportOnce, [] { utf8Support = detectUtf8(currentUtf8Environment()); });
    return utf8Support;
}

std::string_view errorPrefix() {
    return prefixOrEmpty("\u274C ");
}
std::string_view warnPrefix() {
    return prefixOrEmpty("\U0001F525 ");
}
std::string_view alertPrefix() {
    return prefixOrEmpty("\U0001F6A8 ");
}
std::string_view boomPrefix() {
    return prefixOrEmpty("\U0001F4A5 ");
}
std::string_view yellowDotPrefix() {
    return prefixOrEmpty("\U0001F7E1 ");
}
std::string_view greenDotPrefix() {
    return prefixOrEmpty("\U0001F7E2 ");
}
std::string_view blueDotPrefix() {
    return prefixOrEmpty("\U0001F535 ");
}
std::string_view redDotPrefix() {
    return prefixOrEmpty("\U0001F534 ");
}
std::string_view greenHeartPrefix() {
    return prefixOrEmpty("\U0001F49A ");
}
std::string_view dbPrefix() {
    return prefixOrEmpty("\U0001F30D ");
}
std::string_view bugPrefix() {
    return prefixOrEmpty("\U0001F41B ");
}
std::string_view keyPrefix() {
    return prefixOrEmpty("\U0001F511 ");
}
std::string_view relayPrefix() {
    return prefixOrEmpty("\U0001F4E1 ");
}
std::string_view bellPrefix() {
    return prefixOrEmpty("\U0001F514 ");
}
std::string_view skullPrefix() {
    return prefixOrEmpty("\U0001F480 ");
}
std::string_view thumbsUpPrefix() {
    return prefixOrEmpty("\U0001F44D ");
}
std::string_view byePrefix() {
    return prefixOrEmpty("\U0001F44B ");
}
std::string_view toolPrefix() {
    return prefixOrEmpty("\U0001F527 ");
}
std::string_view easterEggPrefix() {
    return prefixOrEmpty("\U0001F95A ");
}

bool isEmojiRune(char32_t codePoint) {
    return std::find(stripSet.begin(), stripSet.end(), codePoint) != stripSet.end();
}

std::string stripEmoji(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    bool dropNextBlank = false;
    while (i < text.size()) {
        Utf8Step step = decodeUtf8(text, i);
        char32_t cp = step.valid ? step.codePoint : char32_t{0xFFFD};
        size_t length = step.valid ? step.length : 1;
        if (isEmojiRune(cp)) {
            dropNextBlank = true;
        } else if (dropNextBlank && cp == U' ') {
            dropNextBlank = false;
        } else {
            dropNextBlank = false;
            appendUtf8(out, cp);
        }
        i += length;
    }
    return out;
}

}  // namespace halyx
