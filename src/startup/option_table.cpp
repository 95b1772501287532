#include "startup/option_table.hpp"

#include "startup/license.hpp"
#include "startup/option_values.hpp"

namespace halyx {

namespace {

void addSwitch(OptionSet& set, const char* name, bool& setting, const char* help) {
    addOption(set, name, help, makeOptionValue(switchValue{&setting}));
}

void addText(OptionSet& set, const char* name, std::string& setting, const char* help) {
    addOption(set, name, help, makeOptionValue(textValue{&setting}));
}

void addSeconds(OptionSet& set, const char* name, uint64_t& setting, const char* help) {
    addOption(set, name, help, makeOptionValue(unsignedValue{&setting}));
}

void addPermission(OptionSet& set, const char* name, uint32_t& setting, const char* help) {
    addOption(set, name, help, makeOptionValue(octalPermValue{&setting}));
}

void registerHostOptions(OptionSet& set, Settings& s) {
    addSwitch(set, "allow-root", s.allowRoot, "Allow running as root (UID 0)");
    addText(set, "cert-dir", s.certDir,
            "Directory containing SSH host certificates\r\n"
            "    (default: current working directory)");
    addPermission(set, "cert-perm", s.certPerm,
                  "Permissions (octal) for new certificate files\r\n"
                  "    [e.g., \"600\", \"644\"]");
    addOption(set, "cert-rsa-bits",
              "RSA key size in bits for new certificates\r\n"
              "    [\"1024\" to \"4096\"]",
              makeOptionValue(rsaBitsValue{&s.certRSABits}));
    addOption(set, "cert-ecdsa-bits",
              "ECDSA key size in bits for new certificates\r\n"
              "    [\"256\", \"384\", \"521\"]",
              makeOptionValue(ecdsaBitsValue{&s.certECDSABits}));
    addOption(set, "ssh-addr",
              "SSH listener address(es)\r\n"
              "    [e.g., \":2222\", \"[::1]:8000\"]\r\n"
              "    (multiple allowed)",
              makeOptionValue(textListValue{&s.sshAddr}));
    lookupOption(set, "ssh-addr").shownDefault = "\":2222\"";
    addOption(set, "ssh-delay",
              "Delay for incoming SSH connections\r\n"
              "    [\"0.0\" to \"30.0\" seconds] (no default)",
              makeOptionValue(floatValue{&s.sshDelay}));
    addSwitch(set, "no-banner", s.noBanner, "Disable SSH connection banner");
}

void registerTargetOptions(OptionSet& set, Settings& s) {
    addText(set, "telnet-host", s.telnetHostPort,
            "Default TELNET target [host:port]\r\n"
            "   ");
    addOption(set, "alt-host",
              "Alternate TELNET target(s) [sshuser@host:port]\r\n"
              "    (multiple allowed)",
              makeOptionValue(altHostFlag{&s.altHosts}));
    addSwitch(set, "debug-telnet", s.debugNegotiation, "Debug TELNET option negotiation");
    addText(set, "debug-server", s.debugAddr,
            "Enable HTTP debug server listening address\r\n"
            "    [e.g., \":6060\", \"[::1]:6060\"]");
    addSwitch(set, "no-sanitize", s.noSanitize,
              "Disable ASCII sanitization of error messages\r\n"
              "    (allowing non-ASCII error reports via SSH)");
    addSwitch(set, "mdns", s.enableMDNS,
              "Enable mDNS (Multicast DNS) advertisements\r\n"
              "    (i.e., Bonjour, Avahi announcements)");
    addSwitch(set, "keymap", s.keymapByDefault, "Enable Emacs keymapping mode by default");
}

void registerLogOptions(OptionSet& set, Settings& s) {
    addText(set, "log-dir", s.logDir, "Base directory for logs");
    addSwitch(set, "no-log", s.noLog,
              "Disable all session logging\r\n"
              "    (for console logging see \"--console-log\")");
    addSwitch(set, "no-console", s.noConsole, "Disable the interactive admin console");
    addText(set, "console-log", s.consoleLog,
            "Enable console logging [\"quiet\", \"noquiet\"]\r\n"
            "    (disabled by default)");
    addText(set, "compress-algo", s.compressAlgo,
            "Compression algorithm for log files\r\n"
            "    [\"gzip\", \"lzip\", \"xz\", \"zstd\"]\r\n"
            "   ");
    addText(set, "compress-level", s.compressLevel,
            "Compression level for gzip, lzip, and zstd\r\n"
            "    algorithms [\"fast\", \"normal\", \"high\"]\r\n"
            "   ");
    addSwitch(set, "no-compress", s.noCompress, "Disable session and/or console log compression");
    addPermission(set, "log-perm", s.logPerm,
                  "Permissions (octal) for new log files\r\n"
                  "    [e.g., \"600\", \"644\"]");
    addPermission(set, "log-dir-perm", s.logDirPerm,
                  "Permissions (octal) for new log directories\r\n"
                  "    [e.g., \"755\", \"750\"]");
}

void registerDatabaseOptions(OptionSet& set, Settings& s) {
    addText(set, "db-file", s.dbPath,
            "Path to persistent statistics storage database\r\n"
            "    (disabled by default)");
    addSeconds(set, "db-time", s.dbTime,
               "Elapsed seconds between database updates\r\n"
               "    [0 disables periodic writes]");
    addPermission(set, "db-perm", s.dbPerm,
                  "Permissions (octal) for new database files\r\n"
                  "    [e.g., \"600\", \"644\"]");
    addText(set, "db-loglevel", s.dbLogLevel,
            "Database engine (LMDB) logging output level\r\n"
            "    [level: \"0\" - \"6\", or \"none\" - \"debug\"]\r\n"
            "   ");
}

void registerLimitAndMiscOptions(OptionSet& set, Settings& s) {
    addSeconds(set, "idle-max", s.idleMax, "Maximum connection idle time allowed [seconds]");
    addSeconds(set, "time-max", s.timeMax, "Maximum connection link time allowed [seconds]");
    addText(set, "blacklist", s.blacklistFile, "Enable blacklist [filename] (no default)");
    addText(set, "whitelist", s.whitelistFile, "Enable whitelist [filename] (no default)");
    addSwitch(set, "utc", s.forceUTC,
              "Use UTC (Coordinated Universal Time) for time\r\n"
              "    display and timestamping in log files");
    if (!licenseText().empty()) {
        addSwitch(set, "license", s.showLicense, "Show license terms and conditions");
    }
    addSwitch(set, "version", s.showVersion, "Show version information");
}

}  // namespace

void registerOptions(OptionSet& set, Settings& target) {
    registerHostOptions(set, target);
    registerTargetOptions(set, target);
    registerLogOptions(set, target);
    registerDatabaseOptions(set, target);
    registerLimitAndMiscOptions(set, target);
}

OptionSet& commandLineOptions() {
    static OptionSet* options = [] {
        auto* set = new OptionSet();  // never destroyed: the process ends through _exit
        registerOptions(*set, settings);
        return set;
    }();
    return *options;
}

}  // namespace halyx
