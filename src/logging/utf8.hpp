// Whether the console can show UTF-8, and the message prefixes that depend on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halyx {

// Set once at process start from the detection below; read-only afterwards
// (tests may set it before they exercise a message).
extern bool haveUTF8console;

// Environment and terminal facts the detection looks at, so tests can supply them.
struct Utf8Environment {
    std::string forceUtf8;    // PROXY_FORCE_UTF8
    std::string forceNoUtf8;  // PROXY_FORCE_NO_UTF8
    bool stdoutIsTerminal = false;
    // Windows consoles only, asked only when the rules get that far (empty
    // elsewhere): the console code page is 65001, and the box-drawing probe.
    std::function<bool()> codePageIsUtf8;
    std::function<bool()> consoleProbe;
    std::string lcAll, lcCtype, lang, term;
};

// Reads the environment variables and whether standard output is a terminal.
Utf8Environment currentUtf8Environment();

// The detection rules, the first that decides wins:
//   1. PROXY_FORCE_UTF8 is "1": on.   2. PROXY_FORCE_NO_UTF8 is "1": off.
//   3. standard output is no terminal: off.
//   4. (Windows) the console code page is 65001: on.
//   5. the first non-empty of LC_ALL, LC_CTYPE, LANG, TERM that matches
//      "utf.?8" in any letter case: on.
//   6. (Windows) the console probe decides; elsewhere off.
bool detectUtf8(const Utf8Environment& env);

// Runs the detection once (guarded) and returns its result.
bool haveUTF8support();

// Message prefixes: the picture character and a blank, or "" without UTF-8.
std::string_view errorPrefix();
std::string_view warnPrefix();
std::string_view alertPrefix();
std::string_view boomPrefix();
std::string_view yellowDotPrefix();
std::string_view greenDotPrefix();
std::string_view blueDotPrefix();
std::string_view redDotPrefix();
std::string_view greenHeartPrefix();
std::string_view dbPrefix();
std::string_view bugPrefix();
std::string_view keyPrefix();
std::string_view relayPrefix();
std::string_view bellPrefix();
std::string_view skullPrefix();
std::string_view thumbsUpPrefix();
std::string_view byePrefix();
std::string_view toolPrefix();
std::string_view easterEggPrefix();

// A prefix as a string of its own, for a printf-style "%s":
// logf("%sTEARDOWN ...", prefixText(yellowDotPrefix()).c_str(), ...).
inline std::string prefixText(std::string_view prefix) {
    return std::string(prefix);
}

// The prefix characters removed from console log records, and the test for them.
bool isEmojiRune(char32_t codePoint);

// The text without prefix characters; a blank right after one goes with it.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string stripEmoji(std::string_view text);

}  // namespace halyx
