#include "startup/trap_windows.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "process/exit.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <map>
#endif

namespace halyx {

namespace {

#ifdef _WIN32

Error windowsError(DWORD code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length)
                                                        : "Windows error " + std::to_string(code);
    if (text != nullptr) {
        LocalFree(text);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return makeError(message);
}

std::string narrowText(const wchar_t* wide) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
    return out;
}

struct SnapshotHandle {
    HANDLE handle;
    ~SnapshotHandle() { CloseHandle(handle); }
};

#endif

}  // namespace

bool isDesktopParent(std::string_view parentExeName) {
    std::string lowered = lowerAscii(parentExeName);
    return std::find(guiProcs.begin(), guiProcs.end(), lowered) != guiProcs.end();
}

#ifdef _WIN32

Result<ProcessEntry> getParentProc() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return wrapError("failed to create toolhelp32 snapshot", windowsError(GetLastError()));
    }
    SnapshotHandle release{snapshot};

    std::map<DWORD, ProcessEntry> byId;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot, &entry)) {
        return wrapError("failed to get next process", windowsError(GetLastError()));
    }
    for (;;) {
        byId[entry.th32ProcessID] = {entry.th32ProcessID, entry.th32ParentProcessID,
                                     narrowText(entry.szExeFile)};
        entry.dwSize = sizeof entry;
        if (!Process32NextW(snapshot, &entry)) {
            DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_FILES) {
                break;
            }
            return wrapError("failed to get next process", windowsError(code));
        }
    }

    auto self = byId.find(GetCurrentProcessId());
    if (self == byId.end()) {
        return makeError("could not find current process");
    }
    auto parent = byId.find(self->second.parentProcessId);
    if (parent == byId.end()) {
        return makeError("could not find parent process");
    }
    return parent->second;
}

bool guiLaunched() {
    Result<ProcessEntry> parent = getParentProc();
    return parent.ok() && isDesktopParent(parent->exeName);
}

#else

// The desktop programs of guiProcs are Windows programs: no start here is one.
bool guiLaunched() {
    return false;
}

#endif

bool desktopLaunchGuardApplies(bool anyOptionSet, size_t positionalCount,
                               bool launchedFromDesktop) {
    return !anyOptionSet && positionalCount == 0 && launchedFromDesktop;
}

std::string desktopLaunchNote() {
    std::string note = "\r\nNOTE: This is NOT a GUI application!\r\n";
    note += "It is intended to be invoked from a Command Prompt or Windows Terminal session.";
    note += "\r\n\r\nPress Enter (or Return) to exit ... ";
    return note;
}

int waitForEnterAfterNote(int inputFd, const EchoSink& write) {
    write(desktopLaunchNote());
    Result<SavedInputMode> rawMode = enterRawMode(inputFd);
    if (!rawMode.ok()) {
        skipInputLine(inputFd);
    } else {
        RawModeScope restoreOnReturn(rawMode.value());
        (void)readEchoedLine(inputFd, write);
    }
    write("\r\n");
    return 1;
}

void runDesktopLaunchGuard(const std::function<void()>& printUsage) {
    printUsage();
    // Each piece is on the screen before the wait for a key begins.
    EchoSink toStdout = [](std::string_view bytes) {
        writeStdout(bytes);
        flushLogger();
    };
    exitProcess(waitForEnterAfterNote(STDIN_FILENO, toStdout));
}

}  // namespace halyx
