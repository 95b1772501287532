#include "startup/usage_text.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "startup/option_table.hpp"
#include "startup/version.hpp"

namespace halyx {

namespace {

constexpr std::string_view homePage = "https://github.com/halyx/halyx-proxy";

// A switch is listed with room for "[=true|false]", which sets the column.
constexpr size_t switchMarkWidth = 13;

std::string kindTag(const OptionValue& value) {
    if (value.isSwitch) {
        return std::string();
    }
    std::string kind = value.typeName == "strings" ? "string" : value.typeName;
    return " <" + kind + ">";
}

std::string entryHead(const Option& option) {
    return "  --" + option.name + kindTag(option.value);
}

bool isZeroDefault(std::string_view shown) {
    return shown.empty() || shown == "0" || shown == "false";
}

std::string defaultNote(const Option& option) {
    if (isZeroDefault(option.shownDefault)) {
        return std::string();
    }
    if (option.value.typeName == "string") {
        return " (default " + quoteText(option.shownDefault) + ")";
    }
    return " (default " + option.shownDefault + ")";
}

std::string indentContinuations(std::string_view text, size_t column) {
    const std::string indent(column, ' ');
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
    return out;
}

std::string readExeLink() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

size_t helpColumn(const OptionSet& set) {
    size_t widest = 0;
    for (const Option& option : set.options) {
        size_t width = entryHead(option).size() + (option.value.isSwitch ? switchMarkWidth : 0);
        widest = std::max(widest, width);
    }
    return widest + 3;
}

std::string usageEntry(const Option& option, size_t column) {
    std::string line = entryHead(option);
    line.append(column > line.size() ? column - line.size() : 1, ' ');
    line += indentContinuations(option.help + defaultNote(option), column);
    line += '\n';
    return line;
}

std::string usageBody(const OptionSet& set, std::string_view exePath) {
    std::string out = "\r\nUsage for " + std::string(exePath) + ":\r\n\r\n";
    size_t column = helpColumn(set);
    for (const Option& option : set.options) {
        out += usageEntry(option, column);
    }
    out += "  --help                        Show this help and usage information\r\n\r\n";
    out += "proxy home page (bug reports): <" + std::string(homePage) + ">\r\n";
    return out;
}

std::string resolveExePath(std::string_view firstArgument) {
    std::string path = readExeLink();
    if (path.empty()) {
        path = firstArgument.empty() ? std::string("proxy") : std::string(firstArgument);
    }
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        path = resolved;
        free(resolved);
    }
    if (!path.empty() && path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            path = std::string(cwd) + "/" + path;
        }
    }
    return path;
}

void printUsage() {
    OptionSet& set = commandLineOptions();
    printVersion(true, true);
    writeStdout(usageBody(set, resolveExePath(set.programName)));
}

}  // namespace halyx
