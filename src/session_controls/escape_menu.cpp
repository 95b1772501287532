/*
 * Turns one selection byte into writes to the host, the log and the user. Keys that send something
 * to the host are rows of a table, found by their upper-case form; K, S and X act on the session
 * itself and have a switch case each. Except for TELNET commands to the host, writes go through a
 * helper that logs a failure and carries on, so one broken output doesn't cut an action short.
 * Nothing is remembered between calls: the caller's keymap flag is the state changed here, through
 * a reference in the context.
 */
#include "session_controls/escape_menu.hpp"

#include <string>

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "session_controls/traffic_report.hpp"
#include "telnet/telnet_writer.hpp"

namespace halyx {
namespace {

// Each row starts with a carriage return, so the box lines up wherever the cursor stood. The first
// row has 28 bytes and the other 14 have 30, which gives 28 + 14 * 30 = 448. The text isn't built
// from hostActions or the switch, so a key added there needs its own row here.
constexpr std::string_view menuBox =
    "\r                         \r\n"
    "\r +=====+=================+ \r\n"
    "\r | Key | TELNET Action   | \r\n"
    "\r +=====+=================+ \r\n"
    "\r |  0  | Send NUL        | \r\n"
    "\r |  A  | Send AYT        | \r\n"
    "\r |  B  | Send Break      | \r\n"
    "\r |  I  | Send Interrupt  | \r\n"
    "\r |  N  | Send NOP        | \r\n"
    "\r |  ]  | Send Control-]  | \r\n"
    "\r +=====+=================+ \r\n"
    "\r |  K  | Toggle Keymap   | \r\n"
    "\r |  S  | Show Status     | \r\n"
    "\r |  X  | Disconnect      | \r\n"
    "\r +=====+=================+ \r\n";

constexpr std::string_view backToHostLine = "\r\n[BACK TO HOST]\r\n";
constexpr std::string_view backToHostFailure = "Error writing '[BACK TO HOST]' message to channel";

// Logs "<prefix><what>: <error>" for a write that failed.
void logFailure(std::string_view what, const Error& error) {
    std::string text(warnPrefix());
    text.append(what);
    text += ": ";
    text += error.message;
    logText(text);
}

// Returns nothing on purpose of its callers: a failed write ends as a log line, and the caller's
// next write still takes place.
void writeOrLog(const ByteWriter& writer, std::string_view bytes, std::string_view failure) {
    Status written = writer(bytes);
    if (!written) {
        logFailure(failure, written.error());
    }
}

// IAC and a command byte in one write, as every TELNET command goes out.
// A menu key that sends something to the host and confirms it to the user.
struct HostAction {
    // Must be upper case for a letter, because menuKeyOf folds the user's key before the lookup; a
    // row with 'b' would never match.
    char key;
    // The NUL row gives its length, 1, explicitly: a view made from the literal alone would end at
    // the zero byte and be empty.
    std::string_view bytes;  // what reaches the host and the log
    // When set, sendHostAction reads bytes[1] as the command, so bytes must hold both bytes.
    bool telnetCommand;      // bytes are IAC and a command byte
    // Read only when telnetCommand is false, which is why the TELNET rows leave it empty.
    std::string_view hostFailure;
    std::string_view logFailure;
    std::string_view confirmation;
    std::string_view confirmationFailure;
    // A field of its own because the AYT row words it differently; the other rows pass the shared
    // constant of the same name.
    std::string_view backToHostFailure;
};

// The TELNET commands are IAC AYT (FF F6), IAC BRK (FF F3), IAC IP (FF F4) and
// IAC NOP (FF F1).
constexpr HostAction hostActions[] = {
    {'0', std::string_view("\0", 1), false, "Error writing NUL to remote",
     "Error writing NUL to log", "\r\n>> Sent NUL\r\n",
     "Error writing 'Sent NUL' message to channel", backToHostFailure},
    {'A', "\xff\xf6", true, "", "Error writing AYT to log", "\r\n>> Sent AYT\r\n",
     "Error writing 'Sent AYT' message to channel",
     "Error writing 'BACK TO HOST' message after AYT to channel"},
    {'B', "\xff\xf3", true, "", "Error writing BREAK to log", "\r\n>> Sent BREAK\r\n",
     "Error writing 'Sent BREAK' message to channel", backToHostFailure},
    {'I', "\xff\xf4", true, "", "Error writing Interrupt to log", "\r\n>> Sent Interrupt\r\n",
     "Error writing 'Sent Interrupt' message to channel", backToHostFailure},
    {'N', "\xff\xf1", true, "", "Error writing NOP to log", "\r\n>> Sent NOP\r\n",
     "Error writing 'Sent NOP' message to channel", backToHostFailure},
    {']', "\x1d", false, "Error writing Ctrl-] to remote", "Error writing Ctrl-] to log",
     "\r\n>> Sent Ctrl-]\r\n", "Error writing 'Sent Ctrl-]' message to channel", backToHostFailure},
};

// Letters select in either case; every other key only as itself.
char menuKeyOf(char sel) {
    // For example 'b' is 98, and 98 - 97 + 65 = 66, which is 'B'. Digits and ']' fall outside the
    // range and pass unchanged.
    if (sel >= 'a' && sel <= 'z') {
        return static_cast<char>(sel - 'a' + 'A');
    }
    return sel;
}

// The result points into the constant table and stays valid for the whole run. It is null for K,
// S, X and unknown keys, which sends handleMenuSelection on to its switch.
const HostAction* findHostAction(char key) {
    for (const HostAction& action : hostActions) {
        if (action.key == key) {
            return &action;
        }
    }
    return nullptr;
}

// The host's and the log's part of an action.
void sendHostAction(const HostAction& action, const MenuContext& context) {
    if (action.telnetCommand) {
        // For AYT this passes F6 alone, as the IAC is sendIAC's part. The cast keeps the value at
        // F6 where char is signed.
        sendIAC(context.host, static_cast<uint8_t>(action.bytes[1]));
    } else {
        writeOrLog(context.host, action.bytes, action.hostFailure);
    }
    // The log gets both bytes of a TELNET command, and gets them whether or not the host write
    // succeeded.
    writeOrLog(context.log, action.bytes, action.logFailure);
}

void performHostAction(const HostAction& action, const MenuContext& context) {
    // Kept apart from the user's texts so that sendBreak can share this step without them.
    sendHostAction(action, context);
    writeOrLog(context.user, action.confirmation, action.confirmationFailure);
    writeOrLog(context.user, backToHostLine, action.backToHostFailure);
}

void toggleKeymap(const MenuContext& context) {
    // The context is const, but its member is a reference, so the caller's flag can still change.
    // It flips first, so the text below reports the new state.
    context.keymapEnabled = !context.keymapEnabled;
    if (context.keymapEnabled) {
        writeOrLog(context.user, "\r\n>> Emacs keymap ENABLED\r\n",
                   "Error writing 'Emacs keymap ENABLED' message to channel");
    } else {
        writeOrLog(context.user, "\r\n>> Emacs keymap DISABLED\r\n",
                   "Error writing 'Emacs keymap DISABLED' message to channel");
    }
    writeOrLog(context.user, backToHostLine, backToHostFailure);
}

// Each count picks its own noun: 1 total and 0 current give "viewed 1 time; 0 users currently
// online". The casts make the arguments match %llu whatever type uint64_t is on the platform.
std::string monitorLine(const SessionStatusSnapshot& status) {
    return strFormat(
        ">> MON - Shared session has been viewed %llu %s; %llu %s currently online.\r\n",
        static_cast<unsigned long long>(status.totalMonitors),
        status.totalMonitors == 1 ? "time" : "times",
        static_cast<unsigned long long>(status.currentMonitors),
        status.currentMonitors == 1 ? "user" : "users");
}

std::string linkTimeLine(std::chrono::nanoseconds elapsed, bool keymapEnabled) {
    std::string line = ">> LNK - link time: ";
    line += formatCompactDuration(elapsed);
    if (keymapEnabled) {
        line += " (Emacs keymap enabled)";
    }
    line += "\r\n";
    return line;
}

void showStatus(const MenuContext& context) {
    // Taken once, so both traffic lines and the link time use the same elapsed value. The keymap
    // state isn't part of the snapshot and comes from the context.
    SessionStatusSnapshot status = context.statusSnapshot();
    const ByteWriter& user = context.user;
    writeOrLog(user, "\r\n", "Error writing newline to channel");
    writeOrLog(user,
               ">> LNK - Username '" + status.shareableUsername +
                   "' can be used to share this session.\r\n",
               "Error writing sharable username to channel");
    if (status.wasMonitored) {
        writeOrLog(user, monitorLine(status),
                   "Error writing shared session information to channel");
    }
    writeOrLog(user, trafficStatisticsLine("SSH", status.sshIn, status.sshOut, status.elapsed),
               "Error writing SSH statistics to channel");
    writeOrLog(user,
               trafficStatisticsLine("NVT", status.telnetIn, status.telnetOut, status.elapsed),
               "Error writing NVT statistics to channel");
    writeOrLog(user, linkTimeLine(status.elapsed, context.keymapEnabled),
               "Error writing link time and keymap status message to channel");
    writeOrLog(user, backToHostLine,
               "Error writing '[BACK TO HOST]' message after link time to channel");
}

void disconnect(const MenuContext& context) {
    // Must come before the close, since the text travels over the channel being closed.
    writeOrLog(context.user, "\r\n>> DISCONNECTING...\r\n",
               "Error writing 'DISCONNECTING...' message to channel");
    Status closed = context.closeChannel();
    if (!closed) {
        logFailure("Error closing channel", closed.error());
    }
}

}  // namespace

std::string_view menuBoxText() {
    return menuBox;
}

void showMenu(const ByteWriter& writeUser) {
    writeOrLog(writeUser, menuBox, "Error writing menu to channel");
}

// Uses the same folding and table as the menu itself, so 'b' and 'B' both give "Error writing
// BREAK to log".
std::string_view menuLogFailureText(char sel) {
    const HostAction* action = findHostAction(menuKeyOf(sel));
    return action != nullptr ? action->logFailure : std::string_view();
}

void sendBreak(const MenuContext& context) {
    // The lookup result is used without a null check, so the table must keep its 'B' row.
    sendHostAction(*findHostAction('B'), context);
}

void handleMenuSelection(char sel, const MenuContext& context) {
    char key = menuKeyOf(sel);
    // The table is searched first, so a row for K, S or X would hide its case in the switch below.
    if (const HostAction* action = findHostAction(key)) {
        performHostAction(*action, context);
        return;
    }
    switch (key) {
        case 'K':
            toggleKeymap(context);
            return;
        case 'S':
            showStatus(context);
            return;
        case 'X':
            disconnect(context);
            return;
        default:
            // Any other key just closes the menu. A second Control-] also lands here: it arrives
            // as 0x1D, while the table's row is the character ']'.
            writeOrLog(context.user, backToHostLine, backToHostFailure);
            return;
    }
}

}  // namespace halyx
