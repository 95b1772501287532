#include "startup/option_checks.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "logging/utf8.hpp"
#include "startup/option_values.hpp"

namespace halyx {

namespace {

bool isOneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
    for (std::string_view candidate : allowed) {
        if (value == candidate) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> clampSeconds(uint64_t& seconds, const char* optionName) {
    if (seconds <= maxSafeSeconds) {
        return std::nullopt;
    }
    std::string warning =
        strFormat("%sIllegal --%s value: \"%" PRIu64 "\" exceeds safe range, using \"%" PRIu64 "\"",
                  std::string(warnPrefix()).c_str(), optionName, seconds, maxSafeSeconds);
    seconds = maxSafeSeconds;
    return warning;
}

}  // namespace

Status applyUTC() {
    Error failure = prefixedError("ERROR: Failed to load UTC zoneinfo: ");
    if (setenv("TZ", "UTC", 1) != 0) {
        failure.message += errnoError(errno).message;
        return failure;
    }
    tzset();
    std::time_t epoch = 0;
    std::tm parts{};
    if (localtime_r(&epoch, &parts) == nullptr || parts.tm_gmtoff != 0 || parts.tm_hour != 0) {
        failure.message += "unknown time zone UTC";
        return failure;
    }
    return Status();
}

Status checkConsoleLog(Settings& s) {
    if (s.consoleLog.empty()) {
        return Status();
    }
    std::string lowered = lowerAscii(s.consoleLog);
    if (lowered != "quiet" && lowered != "noquiet") {
        return prefixedError("ERROR: Invalid --console-log value: " + s.consoleLog +
                             ".  Must be 'quiet' or 'noquiet'");
    }
    s.isConsoleLogQuiet = lowered == "quiet";
    return Status();
}

Status checkDbLogLevel(const Settings& s) {
    Status status = SetDbLogLevel(s.dbLogLevel);
    if (!status) {
        return prefixedError("ERROR: " + status.error().message);
    }
    return Status();
}

Status checkSshDelay(const Settings& s) {
    if (s.sshDelay < 0) {
        return prefixedError("ERROR: --ssh-delay cannot be negative!");
    }
    if (s.sshDelay > 30) {
        return prefixedError("ERROR: --ssh-delay cannot be greater than 30!");
    }
    return Status();
}

Status checkCompressAlgo(const Settings& s) {
    if (!isOneOf(s.compressAlgo, {"gzip", "lzip", "xz", "zstd"})) {
        return prefixedError("ERROR: Invalid --compress-algo: " + s.compressAlgo);
    }
    return Status();
}

Status checkCompressLevel(const Settings& s) {
    if (!isOneOf(s.compressLevel, {"fast", "normal", "high"})) {
        return prefixedError("ERROR: Invalid --compress-level: " + s.compressLevel);
    }
    return Status();
}

std::optional<std::string> clampDbTime(Settings& s) {
    if (s.dbPath.empty() || s.dbTime == 0 || s.dbTime <= maxSafeSeconds) {
        return std::nullopt;
    }
    std::string warning =
        strFormat("%sIllegal --db-time value: \"%" PRIu64 "\" exceeds safe range. using \"30\"",
                  std::string(warnPrefix()).c_str(), s.dbTime);
    s.dbTime = 30;
    return warning;
}

Status checkTelnetHostUser(const Settings& s) {
    if (s.telnetHostPort.find('@') != std::string::npos) {
        return prefixedError(
            "ERROR: --telnet-host cannot contain a username (e.g., 'user@'); you specified: " +
            s.telnetHostPort);
    }
    return Status();
}

std::vector<std::string> clampLinkLimits(Settings& s) {
    std::vector<std::string> warnings;
    if (auto warning = clampSeconds(s.idleMax, "idle-max")) {
        warnings.push_back(*warning);
    }
    if (auto warning = clampSeconds(s.timeMax, "time-max")) {
        warnings.push_back(*warning);
    }
    return warnings;
}

Status checkIdleBelowTimeMax(const Settings& s) {
    if (s.idleMax != 0 && s.timeMax != 0 && s.idleMax >= s.timeMax) {
        return makeError(strFormat("%sERROR: --idle-max (%" PRIu64
                                   ") cannot be greater than or equal to --time-max (%" PRIu64 ")",
                                   std::string(errorPrefix()).c_str(), s.idleMax, s.timeMax));
    }
    return Status();
}

// Only host and port are split here: a port such as "telnet" passes, and each
// connection then reports it ("invalid port: telnet").
Status checkDefaultTarget(const Settings& s) {
    if (isUnixSocket(s.telnetHostPort)) {
        return Status();
    }
    Result<HostPort> split = splitHostPort(s.telnetHostPort);
    if (!split) {
        return prefixedError("ERROR: Could not parse default TELNET target: " +
                             split.error().message);
    }
    return Status();
}

}  // namespace halyx
