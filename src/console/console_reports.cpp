#include "console/console_reports.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

#include "console/connection_report.hpp"
#include "console/help_report.hpp"
#include "console/process_figures.hpp"
#include "console/stats_report.hpp"
#include "console/task_list.hpp"
#include "gateway/registry/registry.hpp"
#include "logging/console_log.hpp"
#include "logging/process_logger.hpp"
#include "process/lifecycle.hpp"
#include "process/process_start.hpp"
#include "process/settings.hpp"
#include "process/thread_registry.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

std::mutex factSourcesMutex;
std::function<std::optional<DatabaseFacts>()> databaseFactsSource;
std::function<AccessListFacts()> accessListFactsSource;

uint64_t load(const Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

CounterValues sessionCounters() {
    CounterValues v;
    v.telnetConnections = load(telnetConnectionsTotal);
    v.altHostRoutes = load(altHostRoutesTotal);
    v.telnetFailures = load(telnetFailuresTotal);
    v.peakUsers = load(peakUsersTotal);
    v.trafficOut = load(trafficOutTotal);
    v.trafficIn = load(trafficInTotal);
    v.sshConnections = load(sshConnectionsTotal);
    v.sshSessions = load(sshSessionsTotal);
    v.monitorSessions = load(monitorSessionsTotal);
    v.sshRequestTimeout = load(sshRequestTimeoutTotal);
    v.sshIllegalSubsystem = load(sshIllegalSubsystemTotal);
    v.sshExecRejected = load(sshExecRejectedTotal);
    v.acceptErrors = load(acceptErrorsTotal);
    v.sshHandshakeFailed = load(sshHandshakeFailedTotal);
    v.adminKills = load(adminKillsTotal);
    v.idleKills = load(idleKillsTotal);
    v.timeKills = load(timeKillsTotal);
    v.delayAbandoned = load(delayAbandonedTotal);
    v.rejected = load(rejectedTotal);
    v.exempted = load(exemptedTotal);
    return v;
}

CounterValues lifetimeTwins() {
    CounterValues v;
    v.telnetConnections = load(lifetimeTelnetConnectionsTotal);
    v.altHostRoutes = load(lifetimeAltHostRoutesTotal);
    v.telnetFailures = load(lifetimeTelnetFailuresTotal);
    v.peakUsers = load(lifetimePeakUsersTotal);
    v.trafficOut = load(lifetimeTrafficOutTotal);
    v.trafficIn = load(lifetimeTrafficInTotal);
    v.sshConnections = load(lifetimeSSHconnectionsTotal);
    v.sshSessions = load(lifetimeSSHsessionsTotal);
    v.monitorSessions = load(lifetimeMonitorSessionsTotal);
    v.sshRequestTimeout = load(lifetimeSSHrequestTimeoutTotal);
    v.sshIllegalSubsystem = load(lifetimeSSHillegalSubsystemTotal);
    v.sshExecRejected = load(lifetimeSSHexecRejectedTotal);
    v.acceptErrors = load(lifetimeAcceptErrorsTotal);
    v.sshHandshakeFailed = load(lifetimeSSHhandshakeFailedTotal);
    v.adminKills = load(lifetimeAdminKillsTotal);
    v.idleKills = load(lifetimeIdleKillsTotal);
    v.timeKills = load(lifetimeTimeKillsTotal);
    v.delayAbandoned = load(lifetimeDelayAbandonedTotal);
    v.rejected = load(lifetimeRejectedTotal);
    v.exempted = load(lifetimeExemptedTotal);
    return v;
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

AccessListFacts accessListFacts() {
    std::function<AccessListFacts()> source;
    {
        std::lock_guard lock(factSourcesMutex);
        source = accessListFactsSource;
    }
    if (source) {
        return source();
    }
    AccessListFacts lists;
    lists.blacklistConfigured = !settings.blacklistFile.empty();
    lists.whitelistConfigured = !settings.whitelistFile.empty();
    return lists;
}

std::optional<DatabaseFacts> databaseFacts() {
    std::function<std::optional<DatabaseFacts>()> source;
    {
        std::lock_guard lock(factSourcesMutex);
        source = databaseFactsSource;
    }
    return source ? source() : std::nullopt;
}

}  // namespace

void setDatabaseFactsSource(std::function<std::optional<DatabaseFacts>()> source) {
    std::lock_guard lock(factSourcesMutex);
    databaseFactsSource = std::move(source);
}

void setAccessListFactsSource(std::function<AccessListFacts()> source) {
    std::lock_guard lock(factSourcesMutex);
    accessListFactsSource = std::move(source);
}

void showHelp() {
    writeStdout(helpReportText());
}

void showStats() {
    CounterValues session = sessionCounters();
    std::optional<CounterValues> totals;
    if (!settings.dbPath.empty()) {
        totals = lifetimeTotals(session, lifetimeTwins());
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
    f.startedAt = processStartWallTime();
    f.uptime = steadyNow() - processStartSteadyTime();
    f.database = databaseFacts();
    ProcessFigures figures = currentProcessFigures();
    f.memoryInUse = figures.memoryInUse;
    f.memoryReserved = figures.memoryReserved;
    f.liveThreads = figures.threads;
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
