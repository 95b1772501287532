// Terminal input for a prompt: raw mode with restore, and a one-line editor
// that echoes what is typed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

#ifndef _WIN32
#include <termios.h>
#endif

namespace halyx {

using EchoSink = std::function<void(std::string_view)>;

// The input mode a terminal had before raw mode.
struct SavedInputMode {
    int fd = -1;
#ifdef _WIN32
    unsigned long consoleMode = 0;
#else
    termios mode{};
#endif
};

// Switches the terminal behind fd to raw input; fails when fd is no terminal.
Result<SavedInputMode> enterRawMode(int fd);
Status restoreInputMode(const SavedInputMode& saved);

// Raw mode for as long as the object lives.
struct RawModeScope {
    explicit RawModeScope(SavedInputMode saved) : saved_(saved) {}
    ~RawModeScope() { (void)restoreInputMode(saved_); }
    RawModeScope(const RawModeScope&) = delete;
    RawModeScope& operator=(const RawModeScope&) = delete;

private:
    SavedInputMode saved_;
};

// Reads one line from a terminal in raw mode, echoing it: printable text is
// shown, backspace erases, escape sequences (cursor keys) are ignored. Ends at
// Enter, Control-C, Control-D, the end of input or a read error. The line
// ending is not echoed.
std::string readEchoedLine(int fd, const EchoSink& echo);

// Reads and discards input up to and including the next line feed, or to the
// end of input.
void skipInputLine(int fd);

}  // namespace halyx
