#include "console/console_reports.hpp"

#include <unistd.h>

#include <cassert>
#include <climits>
#include <iterator>
#include <mutex>
#include <vector>

#include "access/access_lists.hpp"
#include "console/connection_report.hpp"
#include "console/help_report.hpp"
#include "console/stats_report.hpp"
#include "console/task_list.hpp"
#include "gateway/registry/registry.hpp"
#include "logging/console_log.hpp"
#include "logging/process_logger.hpp"
#include "process/lifecycle.hpp"
#include "process/memory_figures.hpp"
#include "process/process_start.hpp"
#include "process/settings.hpp"
#include "process/thread_dump.hpp"
#include "process/thread_registry.hpp"
#include "stats/counters.hpp"
#include "stats/statistics_database.hpp"

namespace halyx {

namespace {

// The report's values in the order of the counter table (counterPairs).
constexpr uint64_t CounterValues::*valueFields[] = {
    &CounterValues::telnetConnections,
    &CounterValues::altHostRoutes,
    &CounterValues::telnetFailures,
    &CounterValues::peakUsers,
    &CounterValues::trafficOut,
    &CounterValues::trafficIn,
    &CounterValues::sshConnections,
    &CounterValues::sshSessions,
    &CounterValues::monitorSessions,
    &CounterValues::sshRequestTimeout,
    &CounterValues::sshIllegalSubsystem,
    &CounterValues::sshExecRejected,
    &CounterValues::acceptErrors,
    &CounterValues::sshHandshakeFailed,
    &CounterValues::adminKills,
    &CounterValues::idleKills,
    &CounterValues::timeKills,
    &CounterValues::delayAbandoned,
    &CounterValues::rejected,
    &CounterValues::exempted,
};

// Each counter (the session one or its lifetime twin) read with its own load.
CounterValues loadCounters(Counter* CounterPair::*which) {
    size_t count = 0;
    const CounterPair* pairs = counterPairs(&count);
    assert(count == std::size(valueFields));
    CounterValues values;
    for (size_t i = 0; i < count && i < std::size(valueFields); ++i) {
        values.*valueFields[i] = (pairs[i].*which)->load(std::memory_order_relaxed);
    }
    return values;
}

ConnectionListEntry listEntryFor(const Connection& record, TimePoint now) {
    ConnectionListEntry entry;
    entry.ID = record.ID;
    entry.userName = record.userName;
    entry.hostName = record.hostName;
    entry.monitoring = record.monitoring;
    if (record.monitoring && record.monitoredConnection) {
        entry.monitoredID = record.monitoredConnection->ID;
    }
    entry.targetHost = record.targetHost;
    entry.targetPort = record.targetPort;
    entry.sinceStart = now - record.startTime;
    entry.sinceLastActivity = now - record.lastActivityTime();
    return entry;
}

std::string certificateDirectoryShown() {
    if (!settings.certDir.empty()) {
        return settings.certDir;
    }
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) != nullptr) {
        return buffer;
    }
    return ".";
}

// A console log that failed is off, whatever was asked; one that came back
// after a failure runs without quiet mode.
ConsoleLoggingMode consoleLoggingShown() {
    if (!consoleLogOpen()) {
        return ConsoleLoggingMode::disabled;
    }
    return settings.isConsoleLogQuiet ? ConsoleLoggingMode::quiet : ConsoleLoggingMode::noquiet;
}

// The files configured and the lists in force.
AccessListFacts accessListFacts() {
    std::shared_ptr<const AccessLists> published = currentAccessLists();
    AccessListFacts lists;
    lists.blacklistConfigured = !settings.blacklistFile.empty();
    lists.whitelistConfigured = !settings.whitelistFile.empty();
    lists.blacklistEntries = published->blacklistedNetworks.size();
    lists.whitelistEntries = published->whitelistedNetworks.size();
    lists.denyAllInPlace = published->blacklistIsCatchAll;
    return lists;
}

// Shown once the database has supplied its creation time.
std::optional<DatabaseFacts> databaseFacts(std::chrono::system_clock::time_point now) {
    std::optional<std::chrono::system_clock::time_point> created = persistedStartTime();
    if (!created) {
        return std::nullopt;
    }
    DatabaseFacts database;
    database.path = settings.dbPath;
    database.secondsBetweenWrites = settings.dbTime;
    database.createdAt = std::chrono::system_clock::to_time_t(*created);
    database.age = std::chrono::duration_cast<std::chrono::seconds>(now - *created);
    return database;
}

}  // namespace

void showHelp() {
    writeStdout(helpReportText());
}

void showStats() {
    CounterValues session = loadCounters(&CounterPair::session);
    std::optional<CounterValues> totals;
    if (!settings.dbPath.empty()) {
        totals = lifetimeTotals(session, loadCounters(&CounterPair::lifetime));
    }
    writeStdout(statsReportText(session, totals));
}

void listConnections(bool truncate) {
    std::vector<ConnectionListEntry> entries;
    {
        std::lock_guard lock(connectionsMutex);
        TimePoint now = steadyNow();
        entries.reserve(connections.size());
        for (const auto& [id, record] : connections) {
            entries.push_back(listEntryFor(*record, now));
        }
    }
    writeStdout(connectionListText(std::move(entries), truncate, nowStamp()));
}

ConfigurationFacts currentConfigurationFacts() {
    ConfigurationFacts f;
    f.processID = static_cast<long>(::getpid());
    f.sshDelaySeconds = settings.sshDelay;
    f.sshListeners = settings.sshAddr;
    f.certificateDirectory = certificateDirectoryShown();
    f.defaultTarget = settings.telnetHostPort;
    f.debugNegotiation = settings.debugNegotiation;
    f.altTargets = settings.altHosts;
    f.timeMaxSeconds = settings.timeMax;
    f.idleMaxSeconds = settings.idleMax;
    f.logDirectory = settings.logDir;
    f.noSessionLogging = settings.noLog;
    f.consoleLogging = consoleLoggingShown();
    f.noCompression = settings.noCompress;
    f.compressionAlgorithm = settings.compressAlgo;
    f.compressionLevel = settings.compressLevel;
    f.logFilePermissions = settings.logPerm;
    f.logDirectoryPermissions = settings.logDirPerm;
    f.gracefulShutdown = gracefulShutdownMode.load() != 0;
    f.denyNewConnections = denyNewConnectionsMode.load() != 0;
    f.lists = accessListFacts();
    f.mdnsEnabled = settings.enableMDNS;
    f.debugServerAddress = settings.debugAddr;
    f.startedAt = std::chrono::system_clock::to_time_t(processStartWallTime());
    f.uptime = steadyNow() - processStartSteadyTime();
    f.database = databaseFacts(wallNow());
    // In use: the allocator's count; reserved: what the kernel has given the
    // process (its resident set).
    MemoryFigures memory = readMemoryFigures();
    f.memoryInUse = memory.inUse;
    f.memoryReserved = memory.resident;
    f.liveThreads = liveThreadCount();
    return f;
}

void listConfiguration() {
    writeStdout(configurationReportText(currentConfigurationFacts()));
}

void listTasks() {
    std::vector<TaskInfo> tasks;
    for (const ThreadSnapshot& thread : threadSnapshots()) {
        tasks.push_back(taskInfoFor(thread));
    }
    std::string text = taskListText(tasks);
    if (!text.empty()) {
        writeStdout(text);
    }
}

}  // namespace halyx
