// The console's configuration and status report, built from facts gathered
// beforehand (settings, modes, list sizes, start times, memory, threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halyx {

enum class ConsoleLoggingMode { disabled, quiet, noquiet };

// What the two address list lines say.
struct AccessListFacts {
    bool blacklistConfigured = false;
    bool whitelistConfigured = false;
    size_t blacklistEntries = 0;
    size_t whitelistEntries = 0;
    bool denyAllInPlace = false;  // whitelist only: the catch-all networks are loaded
};

// Present only when the statistics database supplied its creation time.
struct DatabaseFacts {
    std::string path;
    uint64_t secondsBetweenWrites = 0;  // 0: no periodic writes
    std::time_t createdAt = 0;
    std::chrono::seconds age{0};
};

struct ConfigurationFacts {
    long processID = 0;
    double sshDelaySeconds = 0;
    std::vector<std::string> sshListeners;
    std::string certificateDirectory;  // already resolved (working directory, or ".")
    std::string defaultTarget;
    bool debugNegotiation = false;
    std::map<std::string, std::string> altTargets;  // SSH user name -> host:port
    uint64_t timeMaxSeconds = 0;
    uint64_t idleMaxSeconds = 0;
    std::string logDirectory;
    bool noSessionLogging = false;
    ConsoleLoggingMode consoleLogging = ConsoleLoggingMode::disabled;
    bool noCompression = false;
    std::string compressionAlgorithm;
    std::string compressionLevel;
    uint32_t logFilePermissions = 0;
    uint32_t logDirectoryPermissions = 0;
    bool gracefulShutdown = false;
    bool denyNewConnections = false;
    AccessListFacts lists;
    bool mdnsEnabled = false;
    std::string debugServerAddress;  // empty: disabled
    std::time_t startedAt = 0;
    std::chrono::nanoseconds uptime{0};
    std::optional<DatabaseFacts> database;
    uint64_t memoryInUse = 0;
    uint64_t memoryReserved = 0;
    uint64_t liveThreads = 0;
};

// The frame is at least this wide, and wider when a line is longer.
inline constexpr size_t narrowestConfigurationFrame = 50;

// The report's lines in order; an empty optional stands for a section border.
std::vector<std::optional<std::string>> configurationLines(const ConfigurationFacts& facts);

// The whole report: a blank line, the framed lines, a blank line.
std::string configurationReportText(const ConfigurationFacts& facts);

// Whole hours, minutes and seconds, cut (not rounded): "50h3m0s".
std::string hoursMinutesSeconds(std::chrono::nanoseconds elapsed);
// Whole days, hours, minutes and seconds, cut: "2d1h0m5s".
std::string daysHoursMinutesSeconds(std::chrono::nanoseconds elapsed);
// YYYY-Mon-DD HH:MM:SS in local time (UTC under --utc), English month.
std::string displayDateTime(std::time_t when);

}  // namespace halyx
