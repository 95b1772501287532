// Read-only monitoring: the copy of a watched session's output to its
// monitors, and the monitor's own session path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/registry/connection.hpp"
#include "gateway/ssh/session_channel.hpp"
#include "runtime/task.hpp"

namespace halyx {

// Each monitor's queue may hold this much before the monitor is cut off.
inline constexpr size_t monitorQueueLimit = 1024 * 1024;

// The registered monitors of a record, walked with connectionsMutex held. A
// monitor without a watched record is left out; its log line waits in
// laterLog until the lock is released (writeLaterLog).
struct MonitorWalk {
    std::vector<ConnectionPtr> monitors;
    std::vector<std::string> laterLog;
};
MonitorWalk currentMonitorsLocked(const Connection& watched);
// Logs the lines a walk put aside; never with connectionsMutex held.
void writeLaterLog(const MonitorWalk& walk);

// Copies host output of the watched record to every registered monitor whose
// session channel exists, on each monitor's own loop. Never waits.
void copyToMonitors(const Connection& watched, std::string_view bytes);

// The monitor path of a session: UMONITOR line, the input reader that only
// knows Control-], the wait for the watched session's end, the closing line.
// A monitor whose own connection ends first ends with it, silently: its
// session, link, channel and record are not kept for the watched session.
DetachedTask runMonitorSession(ConnectionPtr record, SessionChannelPtr channel, bool suppressLogs);

}  // namespace halyx
