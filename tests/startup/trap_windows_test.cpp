#include "startup/trap_windows.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/process_runner.hpp"

namespace halyx {
namespace {

const std::string note =
    "\r\nNOTE: This is NOT a GUI application!\r\n"
    "It is intended to be invoked from a Command Prompt or Windows Terminal session."
    "\r\n\r\nPress Enter (or Return) to exit ... ";

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            readEnd = fds[0];
            writeEnd = fds[1];
        }
    }
    ~Pipe() {
        closeWriteEnd();
        if (readEnd >= 0) {
            close(readEnd);
        }
    }
    void closeWriteEnd() {
        if (writeEnd >= 0) {
            close(writeEnd);
            writeEnd = -1;
        }
    }
};

// A pseudo-terminal: the program reads the subsidiary side, the test types
// into the main side.
struct PseudoTerminal {
    int mainFd = -1;
    int terminalFd = -1;
    PseudoTerminal() {
        mainFd = posix_openpt(O_RDWR | O_NOCTTY);
        if (mainFd >= 0 && grantpt(mainFd) == 0 && unlockpt(mainFd) == 0) {
            terminalFd = open(ptsname(mainFd), O_RDWR | O_NOCTTY);
        }
    }
    ~PseudoTerminal() {
        if (terminalFd >= 0) {
            close(terminalFd);
        }
        if (mainFd >= 0) {
            close(mainFd);
        }
    }
    bool inRawMode() const {
        termios mode{};
        return tcgetattr(terminalFd, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
    }
};

TEST(DesktopLaunchGuard, ParentNamesInAnyLetterCase) {
    for (std::string_view name : guiProcs) {
        EXPECT_TRUE(isDesktopParent(name)) << name;
    }
    struct Case {
        const char* name;
        bool desktop;
    } cases[] = {
        {"EXPLORER.EXE", true},
        {"Explorer.exe", true},
        {"PowerToys.PowerLauncher.exe", true},
        {"Far.exe", true},
        {"cmd.exe", false},
        {"powershell.exe", false},
        {"WindowsTerminal.exe", false},
        {"explorer", false},
        {"explorer.exe ", false},
        {"xexplorer.exe", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isDesktopParent(c.name), c.desktop) << c.name;
    }
}

TEST(DesktopLaunchGuard, AppliesOnlyToABareStartFromADesktop) {
    struct Case {
        bool anyOption;
        size_t positional;
        bool desktop;
        bool applies;
    } cases[] = {
        {false, 0, true, true},   {true, 0, true, false},  {false, 1, true, false},
        {false, 0, false, false}, {true, 2, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desktopLaunchGuardApplies(c.anyOption, c.positional, c.desktop), c.applies)
            << c.anyOption << " " << c.positional << " " << c.desktop;
    }
    // Only a Windows build can see its parent's name.
    EXPECT_FALSE(guiLaunched());
}

TEST(DesktopLaunchGuard, InputThatIsNoTerminalIsReadUpToTheLineFeed) {
    Pipe input;
    ASSERT_GE(input.readEnd, 0);
    ASSERT_EQ(write(input.writeEnd, "typed\nrest", 10), 10);
    input.closeWriteEnd();
    std::string shown;
    EXPECT_EQ(waitForEnterAfterNote(input.readEnd, [&](std::string_view b) { shown += b; }), 1);
    EXPECT_EQ(shown, note + "\r\n");
    char rest[16];
    ASSERT_EQ(read(input.readEnd, rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST(DesktopLaunchGuard, EndOfInputEndsTheWait) {
    Pipe input;
    ASSERT_EQ(write(input.writeEnd, "no line end", 11), 11);
    input.closeWriteEnd();
    std::string shown;
    EXPECT_EQ(waitForEnterAfterNote(input.readEnd, [&](std::string_view b) { shown += b; }), 1);
    EXPECT_EQ(shown, note + "\r\n");
}

TEST(DesktopLaunchGuard, TerminalLineIsEchoedAndModeRestored) {
    PseudoTerminal terminal;
    ASSERT_GE(terminal.terminalFd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(terminal.terminalFd, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    std::string shown;
    int status = 0;
    std::thread prompt([&] {
        status = waitForEnterAfterNote(terminal.terminalFd,
                                       [&](std::string_view bytes) { shown += bytes; });
    });
    while (!terminal.inRawMode()) {
        std::this_thread::yield();
    }
    // Typed: a, b, backspace, cursor up (ignored), c, Enter.
    const std::string typed = "ab\x7f\x1b[Ac\r";
    ASSERT_EQ(write(terminal.mainFd, typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    prompt.join();

    EXPECT_EQ(status, 1);
    EXPECT_EQ(shown, note + "ab\b \bc" + "\r\n");
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.terminalFd, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(DesktopLaunchGuard, WholeGuardShowsUsageAndNoteAndExitsWithOne) {
    const std::string probe = std::string(HALYX_TEST_TOOLS_DIR) + "/desktop_guard_probe";
    for (const char* input : {"\n", "anything\r\n", ""}) {
        test::ProcessOptions options;
        options.stdinText = input;
        test::ProcessResult result = test::runProcess(probe, options);
        EXPECT_EQ(result.exitStatus, 1) << input;
        EXPECT_EQ(result.out, "USAGE TEXT\r\n" + note + "\r\n") << input;
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
}  // namespace halyx
