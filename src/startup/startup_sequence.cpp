#include "startup/startup_sequence.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "access/access_lists.hpp"
#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "console/console_loop.hpp"
#include "console/report_commands.hpp"
#include "console/shutdown.hpp"
#include "console/signals.hpp"
#include "discovery/debug_server.hpp"
#include "discovery/mdns.hpp"
#include "gateway/gateway.hpp"
#include "gateway/limits.hpp"
#include "logging/console_log.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "net/listener.hpp"
#include "process/exit.hpp"
#include "process/settings.hpp"
#include "startup/host_keys.hpp"
#include "startup/license.hpp"
#include "startup/log_directory.hpp"
#include "startup/option_checks.hpp"
#include "startup/option_table.hpp"
#include "startup/options.hpp"
#include "startup/process_limits.hpp"
#include "startup/trap_windows.hpp"
#include "startup/usage_text.hpp"
#include "startup/version.hpp"
#include "stats/database_common.hpp"

namespace halyx {

namespace {

// Ends the process as fatal when a check failed; a notice is also shown on
// standard output when the console log is quiet.
void requireOk(const Status& check) {
    if (!check) {
        fatalText(check.error().message);
    }
}

void requireOkWithNotice(const Status& check) {
    if (!check) {
        fatalConsoleNotice(check.error().message);
    }
}

// Steps before anything is parsed: the help switches.
void handleHelpSwitches(const std::vector<std::string>& args) {
    if (helpRequested(args)) {
        printUsage();
        exitProcess(0);
    }
}

void parseCommandLine(OptionSet& options, const std::vector<std::string>& args) {
    Status parsed = parseArguments(options, args);
    if (!parsed) {
        printUsage();
        writeStdout(parsed.error().message + "\r\n");
        exitProcess(2);
    }
}

void runDesktopGuardWhenBare(const OptionSet& options) {
    if (!anyOptionSet(options) && options.positional.empty() && guiLaunched()) {
        runDesktopLaunchGuard(printUsage);
    }
}

void handleLicenseAndVersion() {
    if (settings.showLicense) {
        printLicense();
        exitProcess(0);
    }
    // UTC before the first record, so that every timestamp of the run is in UTC.
    if (settings.forceUTC) {
        requireOk(applyUTC());
    }
    printVersion(false);
    if (settings.showVersion) {
        exitProcess(0);
    }
}

// The checks that need nothing but the settings, before any logging is set up.
void checkPlainValues() {
    requireOk(checkConsoleLog(settings));
    requireOk(checkDbLogLevel(settings));
    requireOk(checkSshDelay(settings));
    requireOk(checkCompressAlgo(settings));
    requireOk(checkCompressLevel(settings));
}

void startDiagnosticsAndDatabase() {
    if (!settings.debugAddr.empty()) {
        debugInit(settings.debugAddr);
    }
    initDB();
    if (!settings.dbPath.empty() && settings.dbTime != 0) {
        if (auto warning = clampDbTime(settings)) {
            logText(*warning);
        }
        startDatabaseUpdater();
    }
}

void checkTargetAndLimits() {
    requireOkWithNotice(checkTelnetHostUser(settings));
    for (const std::string& warning : clampLinkLimits(settings)) {
        logText(warning);
    }
    requireOkWithNotice(checkIdleBelowTimeMax(settings));
}

HostKey loadHostKey(const char* fileName, const char* keyType, const char* label) {
    Result<HostKey> key = loadOrCreateHostKey(hostKeyPath(settings.certDir, fileName), keyType);
    if (!key) {
        fatalConsoleNoticef("%sERROR: %s host key error: %s", std::string(errorPrefix()).c_str(),
                            label, key.error().message.c_str());
    }
    return std::move(key).value();
}

std::vector<HostKey> loadHostKeys() {
    std::vector<HostKey> keys;
    keys.push_back(loadHostKey("ssh_host_ed25519_key.pem", "ed25519", "Ed25519"));
    keys.push_back(loadHostKey("ssh_host_rsa_key.pem", "rsa", "RSA"));
    keys.push_back(loadHostKey("ssh_host_ecdsa_key.pem", "ecdsa", "ECDSA"));
    return keys;
}

std::string startMessage() {
    std::string message = "Starting proxy " + std::string(relayPrefix());
    pid_t pid = getpid();
    if (pid != 0) {
        message += strFormat("[PID %d]", static_cast<int>(pid));
    }
    return message;
}

void announceStart() {
    if (!settings.noConsole) {
        consoleNotice(startMessage() + " - Type '?' for help");
    }
    for (const std::string& address : settings.sshAddr) {
        logText("SSH listener on " + address);
    }
    requireOkWithNotice(checkDefaultTarget(settings));
    logText("Default TELNET target: " + settings.telnetHostPort);
    for (const auto& [user, target] : settings.altHosts) {
        logText("Alt target: " + target + " [" + user + "]");
    }
}

void startOperatorTasks() {
    installShutdownControl();
    installVersionReport({[] { printVersion(false); }, [] { return versionTableText(); }});
    if (settings.noConsole) {
        consoleLine(std::string(alertPrefix()) +
                    "Interactive admin console is disabled; no input will be accepted!");
    } else {
        startAdminConsole();
    }
    startShutdownWatchdog();
    startSignalHandling();
    startLimitsTask();
}

// The listeners announce themselves through discovery, which sits above them.
void installDiscoveryHooks() {
    if (settings.enableMDNS) {
        setListenerAnnouncer(announceListenerMDNS);
    }
}

[[noreturn]] void waitForever() {
    for (;;) {
        pause();
    }
}

}  // namespace

int runProxy(int argc, char** argv) {
    prepareProcessLimits();
    haveUTF8console = haveUTF8support();
    OptionSet& options = commandLineOptions();
    options.programName = argc > 0 ? argv[0] : "";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    handleHelpSwitches(args);

    parseCommandLine(options, args);
    runDesktopGuardWhenBare(options);
    handleLicenseAndVersion();
    checkPlainValues();
    startDiagnosticsAndDatabase();
    setupConsoleLogging();
    prepareSessionLogDirectory(settings);
    reloadLists();
    checkTargetAndLimits();
    std::vector<HostKey> hostKeys = loadHostKeys();
    installDiscoveryHooks();
    startListeners(hostKeys);
    announceStart();
    startOperatorTasks();
    waitForever();
}

}  // namespace halyx
