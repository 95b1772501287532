// The operator's console input: standard input cut into lines, each line
// into fields, and the first field matched to a command. Nothing is run.
//
// Input: one byte that seeds where the input is cut into reads, then the
// bytes of standard input. Checks:
//   - the lines are the same however the input is cut into reads, and they
//     are exactly the input's LF-terminated lines, in order;
//   - a line's fields are its runs of non-blank bytes, in order and whole:
//     joined by blanks they split into the same fields again;
//   - the first field names a command exactly when the console's rules say
//     so: "?" and the letters h, c, s, v, d, k, r in either case, l and L, q
//     and Q apart, cg in any mix of cases, and "xyzzy" all lower or all upper
//     case; a kill names "*" for all, else the second field as an ID, or
//     nobody without one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/command_names.hpp"
#include "console/console_input.hpp"
#include "fuzz_check.hpp"

namespace {

using halyx::ConsoleCommand;
using halyx::fuzz::check;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> feedInReads(std::string_view input, uint8_t seed) {
    halyx::ConsoleLineBuffer buffer;
    std::vector<std::string> lines;
    uint32_t state = seed * 2654435761u + 1;
    size_t at = 0;
    while (at < input.size()) {
        state = state * 1103515245u + 12345u;
        size_t length = std::min<size_t>(1 + (state >> 16) % 9, input.size() - at);
        for (std::string& line : buffer.feed(input.substr(at, length))) {
            lines.push_back(std::move(line));
        }
        at += length;
    }
    return lines;
}

std::vector<std::string> completeLines(std::string_view input) {
    std::vector<std::string> lines;
    size_t lineFeed;
    while ((lineFeed = input.find('\n')) != std::string_view::npos) {
        lines.emplace_back(input.substr(0, lineFeed));
        input.remove_prefix(lineFeed + 1);
    }
    return lines;
}

void checkFields(std::string_view line, const std::vector<std::string>& fields) {
    std::string bytes, joined;
    size_t runs = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (!isBlank(line[i])) {
            bytes += line[i];
            runs += i == 0 || isBlank(line[i - 1]) ? 1 : 0;
        }
    }
    check(fields.size() == runs, "one field per run of non-blank bytes");
    std::string together;
    for (const std::string& field : fields) {
        check(!field.empty(), "no field is empty");
        for (char c : field) {
            check(!isBlank(c), "no field holds a blank");
        }
        together += field;
        joined += (joined.empty() ? "" : " ") + field;
    }
    check(together == bytes, "the fields are the line's non-blank bytes, in order");
    check(halyx::splitConsoleFields(joined) == fields, "fields joined by blanks split the same");
}

// The console's naming rules, written out.
std::optional<ConsoleCommand> commandByRules(std::string_view name) {
    if (name == "?") {
        return ConsoleCommand::help;
    }
    if (name == "l") {
        return ConsoleCommand::connectionsShortened;
    }
    if (name == "L") {
        return ConsoleCommand::connectionsWhole;
    }
    if (name == "q") {
        return ConsoleCommand::gracefulShutdown;
    }
    if (name == "Q") {
        return ConsoleCommand::immediateShutdown;
    }
    if (name == "xyzzy") {
        return ConsoleCommand::xyzzy;
    }
    if (name == "XYZZY") {
        return ConsoleCommand::xyzzyShouted;
    }
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (name.size() == 2 && lower(name[0]) == 'c' && lower(name[1]) == 'g') {
        return ConsoleCommand::tasks;
    }
    if (name.size() != 1) {
        return std::nullopt;
    }
    switch (lower(name[0])) {
        case 'h':
            return ConsoleCommand::help;
        case 'c':
            return ConsoleCommand::configuration;
        case 's':
            return ConsoleCommand::statistics;
        case 'v':
            return ConsoleCommand::version;
        case 'd':
            return ConsoleCommand::denyToggle;
        case 'k':
            return ConsoleCommand::kill;
        case 'r':
            return ConsoleCommand::reload;
        default:
            return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> lines = feedInReads(input, data[0]);
    halyx::ConsoleLineBuffer whole;
    check(lines == whole.feed(input), "lines do not depend on how reads cut the input");
    check(lines == completeLines(input), "the lines are the LF-terminated ones");
    for (const std::string& line : lines) {
        std::vector<std::string> fields = halyx::splitConsoleFields(line);
        checkFields(line, fields);
        if (!fields.empty()) {
            check(halyx::consoleCommandNamed(fields[0]) == commandByRules(fields[0]),
                  "a command is named by the console's rules");
            halyx::KillTarget target = halyx::killTargetOf(fields);
            using Kind = halyx::KillTarget::Kind;
            check(fields.size() >= 2 || target.kind == Kind::missing,
                  "a kill needs a second field");
            if (fields.size() >= 2) {
                check(target.kind == (fields[1] == "*" ? Kind::all : Kind::one) &&
                          (target.kind == Kind::all || target.id == fields[1]),
                      "a kill names all with '*', else the ID given");
            }
        }
    }
    return 0;
}
