// The checks of option values that the startup runs after the parse.
//
// A failed check's error message is the exact text to log; the startup decides
// whether it ends the process and whether it is also shown as a console notice.
// The clamps change the setting and return the warning to log, if any.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "process/settings.hpp"

namespace halyx {

// Makes UTC the process's local time zone (before other threads read the time).
Status applyUTC();

// "quiet" or "noquiet" in any letter case; sets isConsoleLogQuiet.
Status checkConsoleLog(Settings& s);

// Hands --db-loglevel to SetDbLogLevel.
Status checkDbLogLevel(const Settings& s);

// From 0 to 30 seconds inclusive.
Status checkSshDelay(const Settings& s);

// Exactly "gzip", "lzip", "xz" or "zstd".
Status checkCompressAlgo(const Settings& s);

// Exactly "fast", "normal" or "high".
Status checkCompressLevel(const Settings& s);

// With a database and periodic writes: a --db-time past the safe range becomes 30.
std::optional<std::string> clampDbTime(Settings& s);

// No user name ("user@") in the default target.
Status checkTelnetHostUser(const Settings& s);

// --idle-max, then --time-max, past the safe range become the largest safe value.
std::vector<std::string> clampLinkLimits(Settings& s);

// With both limits set, the idle limit must be below the link-time limit.
Status checkIdleBelowTimeMax(const Settings& s);

// The default target is a socket path or splits into host and port.
Status checkDefaultTarget(const Settings& s);

}  // namespace halyx
