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
    {"d", ConsoleCommand::denyToggle},
    {"D", ConsoleCommand::denyToggle},
    {"k", ConsoleCommand::kill},
    {"K", ConsoleCommand::kill},
    {"q", ConsoleCommand::gracefulShutdown},
    {"Q", ConsoleCommand::immediateShutdown},
    {"r", ConsoleCommand::reload},
    {"R", ConsoleCommand::reload},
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

KillTarget killTargetOf(const std::vector<std::string>& fields) {
    if (fields.size() < 2) {
        return {};
    }
    if (fields[1] == "*") {
        return {KillTarget::Kind::all, ""};
    }
    return {KillTarget::Kind::one, fields[1]};
}

}  // namespace halyx
