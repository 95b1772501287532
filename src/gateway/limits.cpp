#include "gateway/limits.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "common/text_format.hpp"
#include "gateway/gateway.hpp"
#include "gateway/registry/registry.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/lifecycle.hpp"
#include "process/settings.hpp"
#include "process/thread_registry.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

enum class LimitReason { idle, linkTime };

struct LimitKill {
    ConnectionPtr record;
    LimitReason reason;
    std::chrono::nanoseconds idle;
    std::chrono::nanoseconds link;
    bool hasChannel;
};

// Under connectionsMutex: the offenders, taken out of the registry in walk order.
std::vector<LimitKill> takeOffendersLocked(TimePoint now, const LimitSettings& limits) {
    const auto idleMax = std::chrono::seconds(limits.idleMaxSeconds);
    const auto timeMax = std::chrono::seconds(limits.timeMaxSeconds);
    std::vector<LimitKill> kills;
    for (const auto& [id, record] : connections) {
        if (record->monitoring) {
            continue;
        }
        std::chrono::nanoseconds idle = now - record->lastActivityTime();
        std::chrono::nanoseconds link = now - record->startTime;
        if (limits.idleMaxSeconds != 0 && idle > idleMax) {
            kills.push_back({record, LimitReason::idle, idle, link, record->hasChannel});
        } else if (limits.timeMaxSeconds != 0 && link > timeMax) {
            kills.push_back({record, LimitReason::linkTime, idle, link, record->hasChannel});
        }
    }
    for (const LimitKill& kill : kills) {
        removeConnectionLocked(kill.record->ID);
    }
    return kills;
}

void endOffender(const LimitKill& kill) {
    const Connection& record = *kill.record;
    std::string link = formatCompactDuration(kill.link);
    const bool idle = kill.reason == LimitReason::idle;
    if (idle) {
        countOne(idleKillsTotal);
        logf("%sIDLEKILL [%s] %s@%s (idle %s, link %s)", prefixText(yellowDotPrefix()).c_str(),
             record.ID.c_str(), escapeForConsole(record.userName).c_str(), record.hostName.c_str(),
             formatCompactDuration(kill.idle).c_str(), link.c_str());
    } else {
        countOne(timeKillsTotal);
        logf("%sTIMEKILL [%s] %s@%s (link time %s)", prefixText(yellowDotPrefix()).c_str(),
             record.ID.c_str(), escapeForConsole(record.userName).c_str(), record.hostName.c_str(),
             link.c_str());
    }
    if (record.sshConn.expired()) {
        logf("%sError: sshConn is nil for connection %s", prefixText(warnPrefix()).c_str(),
             record.ID.c_str());
        return;
    }
    // A connection without a session channel yet gets no text.
    std::string text;
    if (kill.hasChannel) {
        text = strFormat(idle ? "\r\n\r\nIDLE TIMEOUT (link time %s)\r\n\r\n"
                              : "\r\n\r\nCONNECTION TIMEOUT (link time %s)\r\n\r\n",
                         link.c_str());
    }
    closeConnectionWithNotice(kill.record, std::move(text),
                              idle ? "Error writing idle timeout message to channel for"
                                   : "Error writing connection timeout message to channel for");
}

}  // namespace

void sweepLimits(TimePoint now, const LimitSettings& limits) {
    if (!limits.active()) {
        return;
    }
    std::vector<LimitKill> kills;
    {
        std::lock_guard lock(connectionsMutex);
        kills = takeOffendersLocked(now, limits);
    }
    for (const LimitKill& kill : kills) {
        endOffender(kill);
    }
}

LimitsSweeper::LimitsSweeper(LimitSettings limits) : limits_(limits) {
    thread_ = std::thread([this] { run(); });
}

LimitsSweeper::~LimitsSweeper() {
    stopping_.store(true);
    waiter_.notify();
    thread_.join();
}

void LimitsSweeper::run() {
    RegisteredThread registered("limits sweep", "waiting for the next sweep");
    for (;;) {
        // Ten seconds from the end of the last sweep.
        TimePoint next = steadyNow() + limitsSweepInterval;
        markThreadActivity(ThreadState::waiting, "waiting for the next sweep");
        while (!stopping_.load() && !shutdownSignal.fired() && steadyNow() < next) {
            waiter_.waitUntil(next);
        }
        if (stopping_.load() || shutdownSignal.fired()) {
            break;
        }
        markThreadActivity(ThreadState::running, "sweeping the registry");
        sweepLimits(steadyNow(), limits_);
    }
    {
        std::lock_guard lock(endedMutex_);
        ended_ = true;
    }
    endedChanged_.notify_all();
}

bool LimitsSweeper::waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(endedMutex_);
    return endedChanged_.wait_for(lock, limit, [this] { return ended_; });
}

std::unique_ptr<LimitsSweeper> startLimitsSweeper(LimitSettings limits) {
    if (!limits.active()) {
        return nullptr;
    }
    return std::make_unique<LimitsSweeper>(limits);
}

void startLimitsTask() {
    // Lives as long as the process.
    startLimitsSweeper(LimitSettings{settings.idleMax, settings.timeMax}).release();
}

}  // namespace halyx
