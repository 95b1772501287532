#include "console/command_names.hpp"

#include <utility>

namespace halyx {

namespace {

constexpr std::pair<std::string_view, ConsoleCommand> commandNames[] = {
    {"?", ConsoleCommand::help},
    {"h", ConsoleCommand::help},
    {"H", ConsoleCommand::help},
    {"c", ConsoleCommand::configuration},
    {"C", ConsoleCommand::configuration},
    {"cg", ConsoleCommand::tasks},
    {"cG", ConsoleCommand::tasks},
    {"Cg", ConsoleCommand::tasks},
    {"CG", ConsoleCommand::tasks},
    {"l", ConsoleCommand::connectionsShortened},
    {"L", ConsoleCommand::connectionsWhole},
    {"s", ConsoleCommand::statistics},
    {"S", ConsoleCommand::statistics},
    {"v", ConsoleCommand::version},
    {"V", ConsoleCommand::version},
    {"xyzzy", ConsoleCommand::xyzzy},
    {"XYZZY", ConsoleCommand::xyzzyShouted},
};

}  // namespace

std::optional<ConsoleCommand> consoleCommandNamed(std::string_view name) {
    for (const auto& [spelling, command] : commandNames) {
        if (name == spelling) {
            return command;
        }
    }
    return std::nullopt;
}

}  // namespace halyx
