// Process-wide settings, one per command-line option.
//
// Written while the command line is parsed and checked, before any listener
// starts; read without locks afterwards. The exceptions: the console log may
// clear consoleLog and isConsoleLogQuiet when it fails, and startup sets noLog
// when the session log directory cannot be created.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halyx {

// A setting that one thread may change while others read it (the console log
// turns quiet mode off when it fails). Reads and writes are atomic; copies
// take the value.
class SharedFlag {
public:
    SharedFlag(bool value = false) : value_(value) {}
    SharedFlag(const SharedFlag& other) : value_(other.load()) {}
    SharedFlag& operator=(const SharedFlag& other) {
        value_.store(other.load(), std::memory_order_relaxed);
        return *this;
    }
    SharedFlag& operator=(bool value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator bool() const { return load(); }

private:
    bool load() const { return value_.load(std::memory_order_relaxed); }
    std::atomic<bool> value_;
};

struct Settings {
    bool allowRoot = false;
    std::string certDir;  // empty: the current working directory
    uint32_t certPerm = 0600;
    uint32_t certRSABits = 2048;
    uint32_t certECDSABits = 256;
    std::vector<std::string> sshAddr{":2222"};
    double sshDelay = 0;  // seconds
    bool noBanner = false;
    std::string telnetHostPort = "127.0.0.1:6180";
    std::map<std::string, std::string> altHosts;  // SSH user name -> target text
    bool debugNegotiation = false;
    std::string debugAddr;
    bool noSanitize = false;
    bool enableMDNS = false;
    bool keymapByDefault = false;
    std::string logDir = "log";
    bool noLog = false;
    bool noConsole = false;
    std::string consoleLog;
    SharedFlag isConsoleLogQuiet = false;  // derived from consoleLog
    std::string compressAlgo = "gzip";
    std::string compressLevel = "normal";
    bool noCompress = false;
    uint32_t logPerm = 0600;
    uint32_t logDirPerm = 0750;
    std::string dbPath;
    uint64_t dbTime = 30;
    uint32_t dbPerm = 0600;
    std::string dbLogLevel = "error";
    uint64_t idleMax = 0;  // seconds, 0: no limit
    uint64_t timeMax = 0;  // seconds, 0: no limit
    std::string blacklistFile;
    std::string whitelistFile;
    bool forceUTC = false;
    bool showLicense = false;
    bool showVersion = false;
};

// The one process-wide instance.
extern Settings settings;

// The largest whole number of seconds whose nanosecond count fits int64.
inline constexpr uint64_t maxSafeSeconds = 9223372036ULL;

// The database engine's log level in force (set from --db-loglevel).
extern int currentDbLogLevel;

}  // namespace halyx
