#include "console/configuration_report.hpp"

#include <algorithm>

#include "common/console_table.hpp"
#include "common/text_format.hpp"

namespace halyx {

namespace {

using Lines = std::vector<std::optional<std::string>>;

const char* trueFalse(bool value) {
    return value ? "true" : "false";
}

std::string limitText(uint64_t seconds) {
    if (seconds == 0) {
        return "disabled";
    }
    return std::to_string(seconds) + " seconds";
}

std::string consoleLoggingText(ConsoleLoggingMode mode) {
    switch (mode) {
        case ConsoleLoggingMode::quiet:
            return "quiet";
        case ConsoleLoggingMode::noquiet:
            return "noquiet";
        case ConsoleLoggingMode::disabled:
            break;
    }
    return "disabled";
}

std::string blacklistLine(const AccessListFacts& lists) {
    if (lists.blacklistConfigured) {
        return strFormat("Blacklist: %zu entries active", lists.blacklistEntries);
    }
    if (lists.whitelistConfigured && lists.denyAllInPlace) {
        return "Blacklist: Deny all (due to whitelist only)";
    }
    return "Blacklist: 0 entries active";
}

std::string whitelistLine(const AccessListFacts& lists) {
    size_t entries = lists.whitelistConfigured ? lists.whitelistEntries : 0;
    return strFormat("Whitelist: %zu entries active", entries);
}

std::string databaseLine(const DatabaseFacts& database) {
    if (database.secondsBetweenWrites == 0) {
        return "Database enabled: " + database.path + ", periodic updates disabled";
    }
    if (database.secondsBetweenWrites == 1) {
        return "Database enabled: " + database.path + ", 1 second between writes";
    }
    return strFormat("Database enabled: %s, %llu seconds between writes", database.path.c_str(),
                     static_cast<unsigned long long>(database.secondsBetweenWrites));
}

void addGatewaySections(const ConfigurationFacts& facts, Lines& lines) {
    lines.push_back(facts.sshDelaySeconds > 0
                        ? strFormat("SSH Connection Delay: %.1f seconds", facts.sshDelaySeconds)
                        : "SSH Connection Delay: disabled");
    lines.push_back("SSH Listeners:");
    for (const std::string& address : facts.sshListeners) {
        lines.push_back("* " + address);
    }
    lines.push_back("SSH Certificate Directory: " + facts.certificateDirectory);
    lines.push_back(std::nullopt);
    lines.push_back("Default TELNET Target: " + facts.defaultTarget);
    lines.push_back(std::string("Debug TELNET Negotiation: ") + trueFalse(facts.debugNegotiation));
    if (!facts.altTargets.empty()) {
        lines.push_back("Alt Targets:");
        // std::map keeps the user names in byte order.
        for (const auto& [user, target] : facts.altTargets) {
            lines.push_back("* " + target + " [" + user + "]");
        }
    }
    lines.push_back(std::nullopt);
    lines.push_back("Time Max: " + limitText(facts.timeMaxSeconds));
    lines.push_back("Idle Max: " + limitText(facts.idleMaxSeconds));
    lines.push_back(std::nullopt);
}

void addLoggingSection(const ConfigurationFacts& facts, Lines& lines) {
    lines.push_back("Log Base Directory: " + facts.logDirectory);
    lines.push_back(std::string("No Session Logging: ") + trueFalse(facts.noSessionLogging));
    lines.push_back("Console Logging: " + consoleLoggingText(facts.consoleLogging));
    lines.push_back(std::string("No Log Compression: ") + trueFalse(facts.noCompression));
    lines.push_back("Compression Algorithm: " + facts.compressionAlgorithm);
    lines.push_back("Compression Level: " + facts.compressionLevel);
    lines.push_back(strFormat("Log Permissions: Files: %04o, Dirs: %04o", facts.logFilePermissions,
                              facts.logDirectoryPermissions));
    lines.push_back(std::nullopt);
}

void addControlSections(const ConfigurationFacts& facts, Lines& lines) {
    lines.push_back(std::string("Graceful Shutdown: ") + trueFalse(facts.gracefulShutdown));
    lines.push_back(std::string("Deny New Connections: ") + trueFalse(facts.denyNewConnections));
    lines.push_back(std::nullopt);
    lines.push_back(blacklistLine(facts.lists));
    lines.push_back(whitelistLine(facts.lists));
    lines.push_back(std::nullopt);
}

void addProcessSection(const ConfigurationFacts& facts, Lines& lines) {
    lines.push_back(std::string("Multicast DNS announcements: ") +
                    (facts.mdnsEnabled ? "enabled" : "disabled"));
    lines.push_back("Process Diagnostics Agent: disabled");
    lines.push_back("Debug HTTP Server: " + (facts.debugServerAddress.empty()
                                                 ? std::string("disabled")
                                                 : facts.debugServerAddress));
    lines.push_back("Proxy Uptime: " + hoursMinutesSeconds(facts.uptime) + " (since " +
                    displayDateTime(facts.startedAt) + ")");
    if (facts.database) {
        lines.push_back(databaseLine(*facts.database));
        lines.push_back("Database age: " + daysHoursMinutesSeconds(facts.database->age) +
                        " (created " + displayDateTime(facts.database->createdAt) + ")");
    }
    lines.push_back("Memory: " + formatBytes(facts.memoryInUse) + " used (of " +
                    formatBytes(facts.memoryReserved) + " reserved)");
    lines.push_back(strFormat("Runtime: %llu live threads (use 'cg' for details)",
                              static_cast<unsigned long long>(facts.liveThreads)));
}

uint64_t wholeSeconds(std::chrono::nanoseconds elapsed) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace

std::string hoursMinutesSeconds(std::chrono::nanoseconds elapsed) {
    uint64_t seconds = wholeSeconds(elapsed);
    return strFormat("%lluh%llum%llus", static_cast<unsigned long long>(seconds / 3600),
                     static_cast<unsigned long long>(seconds / 60 % 60),
                     static_cast<unsigned long long>(seconds % 60));
}

std::string daysHoursMinutesSeconds(std::chrono::nanoseconds elapsed) {
    uint64_t seconds = wholeSeconds(elapsed);
    return strFormat("%llud%lluh%llum%llus", static_cast<unsigned long long>(seconds / 86400),
                     static_cast<unsigned long long>(seconds / 3600 % 24),
                     static_cast<unsigned long long>(seconds / 60 % 60),
                     static_cast<unsigned long long>(seconds % 60));
}

std::string displayDateTime(std::time_t when) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    localtime_r(&when, &parts);
    return strFormat("%04d-%s-%02d %02d:%02d:%02d", parts.tm_year + 1900, months[parts.tm_mon],
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::vector<std::optional<std::string>> configurationLines(const ConfigurationFacts& facts) {
    Lines lines;
    lines.push_back(std::nullopt);
    lines.push_back(
        strFormat("HALYX Proxy Configuration and Status - PID: %-8ld", facts.processID));
    lines.push_back(std::nullopt);
    addGatewaySections(facts, lines);
    addLoggingSection(facts, lines);
    addControlSections(facts, lines);
    addProcessSection(facts, lines);
    lines.push_back(std::nullopt);
    return lines;
}

std::string configurationReportText(const ConfigurationFacts& facts) {
    Lines lines = configurationLines(facts);
    std::vector<std::vector<std::string>> texts;
    for (const std::optional<std::string>& line : lines) {
        if (line) {
            texts.push_back({*line});
        }
    }
    std::vector<size_t> widths = tableColumnWidths(texts, WidthUnit::bytes);
    size_t frame = std::max(widths.empty() ? 0 : widths[0], narrowestConfigurationFrame);
    std::string border = tableBorder({frame}, false);
    std::string out = "\r\n";
    for (const std::optional<std::string>& line : lines) {
        out += line ? tableTextLine({*line}, {frame}, {CellAlign::left}, false) : border;
    }
    out += "\r\n";
    return out;
}

}  // namespace halyx
