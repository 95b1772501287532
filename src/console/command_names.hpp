// The console's command names. A line's first field names its command,
// matched exactly, letter case included.
#pragma once

#include <optional>
#include <string_view>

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
};

// The command of that name, or nothing for a name no command has.
std::optional<ConsoleCommand> consoleCommandNamed(std::string_view name);

}  // namespace halyx
