// The console's command names. A line's first field names its command,
// matched exactly, letter case included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyx {

enum class ConsoleCommand {
    help,                  // "?", "h", "H"
    configuration,         // "c", "C"
    tasks,                 // "cg", "cG", "Cg", "CG"
    connectionsShortened,  // "l"
    connectionsWhole,      // "L"
    statistics,            // "s", "S"
    version,               // "v", "V"
    xyzzy,                 // "xyzzy"
    xyzzyShouted,          // "XYZZY"
    denyToggle,            // "d", "D"
    kill,                  // "k", "K"
    gracefulShutdown,      // "q"
    immediateShutdown,     // "Q"
    reload,                // "r", "R"
};

// The command of that name, or nothing for a name no command has.
std::optional<ConsoleCommand> consoleCommandNamed(std::string_view name);

// Whom a kill command's fields name: every session ("*" as the second
// field), the one with the second field as its ID, or nobody when there is
// no second field. Further fields are ignored.
struct KillTarget {
    enum class Kind { missing, all, one };
    Kind kind = Kind::missing;
    std::string id;  // for one
};
KillTarget killTargetOf(const std::vector<std::string>& fields);

}  // namespace halyx
