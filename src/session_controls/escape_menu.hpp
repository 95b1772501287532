// The escape menu: the box shown on Control-], and what each menu key does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/byte_writer.hpp"
#include "common/result.hpp"

namespace halyx {

// The byte that opens the menu (Control-]).
inline constexpr char menuKey = 0x1D;

// What the status report shows that only the session's owner knows, taken at the
// moment the report is asked for.
struct SessionStatusSnapshot {
    std::string shareableUsername;
    bool wasMonitored = false;
    uint64_t totalMonitors = 0;
    // Monitors watching the session now. Shown only when wasMonitored is set, so
    // a caller may leave it 0 otherwise and skip the registry walk.
    uint64_t currentMonitors = 0;
    uint64_t sshIn = 0;
    uint64_t sshOut = 0;
    uint64_t telnetIn = 0;
    uint64_t telnetOut = 0;
    std::chrono::nanoseconds elapsed{0};  // since the session's start
};
using StatusSnapshotSource = std::function<SessionStatusSnapshot()>;
using ChannelCloser = std::function<Status()>;

// Where a menu selection has its effects. The fields refer to the caller's own
// writers and flag, which must outlive the call.
struct MenuContext {
    const ByteWriter& host;
    const ByteWriter& log;
    const ByteWriter& user;
    const ChannelCloser& closeChannel;
    bool& keymapEnabled;  // the session's keymap flag, flipped by K
    const StatusSnapshotSource& statusSnapshot;
};

// The menu box: 15 lines, 448 bytes.
std::string_view menuBoxText();

// Writes the menu box to the user in one write; a failure is logged.
void showMenu(const ByteWriter& writeUser);

// Performs the action of the menu key sel: writes to the host, then the log,
// then the user. Adds nothing to any counter.
void handleMenuSelection(char sel, const MenuContext& context);

// The SSH client's break request: what the menu's Break sends to the host and
// the log, without its texts for the user.
void sendBreak(const MenuContext& context);

// What a failed log write of the menu key sel is reported as ("Error writing
// AYT to log"); empty for a key that writes nothing to the log.
std::string_view menuLogFailureText(char sel);

}  // namespace halyx
