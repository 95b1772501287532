// The guard against a start by double-click from a desktop shell: such a start
// shows the usage text and a note, waits for Enter and exits with status 1, so
// the console window does not vanish before it can be read.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "startup/line_prompt.hpp"

namespace halyx {

// Parent executables, in lower case, whose children count as desktop launches.
inline constexpr std::array<std::string_view, 9> guiProcs = {
    "explorer.exe",                 // the Windows desktop shell and file manager
    "searchapp.exe",                // Windows search (older name)
    "searchhost.exe",               // Windows search
    "powertoys.powerlauncher.exe",  // the PowerToys launcher
    "totalcmd.exe",                 // Total Commander
    "tcmdx32.exe",                  // a Total Commander component (32-bit)
    "tcmdx64.exe",                  // a Total Commander component (64-bit)
    "doublecmd.exe",                // Double Commander
    "far.exe",                      // Far Manager
};

// The parent's executable name, in any letter case, is one of guiProcs.
bool isDesktopParent(std::string_view parentExeName);

#ifdef _WIN32
struct ProcessEntry {
    unsigned long processId = 0;
    unsigned long parentProcessId = 0;
    std::string exeName;  // UTF-8
};

// The process entry of this process's parent, from a snapshot of all processes.
Result<ProcessEntry> getParentProc();
#endif

// The parent process is a desktop shell or file manager. Only Windows builds
// can tell; elsewhere, and whenever the parent cannot be found, false.
bool guiLaunched();

// The guard applies to a start with no option and no argument from a desktop.
bool desktopLaunchGuardApplies(bool anyOptionSet, size_t positionalCount, bool launchedFromDesktop);

// The note and the prompt written after the usage text.
std::string desktopLaunchNote();

// Writes the note and the prompt, waits for Enter (a raw-mode line read with
// echo, or a plain read up to the line feed when the input is no terminal),
// restores the input mode and writes "\r\n". Returns the exit status, 1.
int waitForEnterAfterNote(int inputFd, const EchoSink& write);

// The whole guard after its decision: usage text, note, prompt, the wait, and
// the end of the process with status 1.
[[noreturn]] void runDesktopLaunchGuard(const std::function<void()>& printUsage);

}  // namespace halyx
