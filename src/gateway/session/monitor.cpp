#include "gateway/session/monitor.hpp"

#include <vector>

#include "common/text_format.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

constexpr unsigned char controlBracket = 0x1D;

std::string closingLine(const Connection& monitor) {
    return strFormat("\r\nMONITORING SESSION CLOSED (monitored for %s)\r\n\r\n",
                     formatCompactDuration(steadyNow() - monitor.startTime).c_str());
}

void deliverToMonitor(const ConnectionPtr& monitor, const std::string& watchedId,
                      std::shared_ptr<const std::string> bytes) {
    std::weak_ptr<SshLink> weakLink = monitor->sshConn;
    std::weak_ptr<Connection> weakMonitor = monitor;
    monitor->loop->post([weakLink, weakMonitor, watchedId, bytes] {
        auto link = weakLink.lock();
        auto record = weakMonitor.lock();
        if (!link || !record || !link->connected()) {
            return;
        }
        SessionChannelPtr channel = link->currentChannel();
        if (!channel || channel->closed() || record->monitorCutOff.load()) {
            return;
        }
        if (channel->queuedBytes() + bytes->size() > monitorQueueLimit) {
            // This monitor stopped reading: it alone is cut off.
            record->monitorCutOff.store(true);
            logf("%sLAGKILL [%s] %s@%s (monitor of %s fell behind)",
                 prefixText(yellowDotPrefix()).c_str(), record->ID.c_str(),
                 escapeForConsole(record->userName).c_str(), record->hostName.c_str(),
                 watchedId.c_str());
            (void)channel->write(closingLine(*record));
            (void)channel->close();
            link->disconnect(true);
            return;
        }
        Status written = channel->write(*bytes);
        if (!written) {
            logf("%sError writing to channel for %s: %s", prefixText(warnPrefix()).c_str(),
                 record->ID.c_str(), written.error().message.c_str());
        }
    });
}

}  // namespace

MonitorWalk currentMonitorsLocked(const Connection& watched) {
    MonitorWalk walk;
    for (const std::weak_ptr<Connection>& weak : watched.monitors) {
        ConnectionPtr monitor = weak.lock();
        if (!monitor || !monitor->monitoring) {
            continue;
        }
        if (!monitor->monitoredConnection) {
            walk.laterLog.push_back(strFormat("%sError: monitoredConnection is nil for %s",
                                              prefixText(warnPrefix()).c_str(),
                                              monitor->ID.c_str()));
            continue;
        }
        walk.monitors.push_back(std::move(monitor));
    }
    return walk;
}

void writeLaterLog(const MonitorWalk& walk) {
    for (const std::string& line : walk.laterLog) {
        logText(line);
    }
}

void copyToMonitors(const Connection& watched, std::string_view bytes) {
    if (watched.monitorCount.load(std::memory_order_relaxed) == 0) {
        return;  // nobody watches: no lock on the hot path
    }
    std::vector<ConnectionPtr> targets;
    MonitorWalk walk;
    {
        std::lock_guard lock(connectionsMutex);
        walk = currentMonitorsLocked(watched);
        for (ConnectionPtr& monitor : walk.monitors) {
            // Skipped until its session channel is accepted, and once cut off.
            if (monitor->hasChannel && !monitor->monitorCutOff.load(std::memory_order_relaxed)) {
                targets.push_back(std::move(monitor));
            }
        }
    }
    writeLaterLog(walk);
    if (targets.empty()) {
        return;
    }
    auto shared = std::make_shared<const std::string>(bytes);
    for (const ConnectionPtr& monitor : targets) {
        deliverToMonitor(monitor, watched.ID, shared);
    }
}

enum class MonitorEnd { watchedEnded, monitorGone };

// A monitor ends when either side ends: the watched session's token or the
// monitor's own fires. Neither token keeps a callback once this has resumed.
Task<MonitorEnd> monitorEnd(EventLoop& loop, const Connection& watched, const Connection& monitor) {
    auto ended = Completion<MonitorEnd>::make(loop);
    EventLoop* owner = &loop;
    auto endWith = [owner, ended](MonitorEnd end) {
        return [owner, ended, end] { owner->post([ended, end] { ended->complete(end); }); };
    };
    CancelToken::CallbackId watchedCallback =
        watched.cancelCtx->onCancel(endWith(MonitorEnd::watchedEnded));
    CancelToken::CallbackId ownCallback =
        monitor.cancelCtx->onCancel(endWith(MonitorEnd::monitorGone));
    MonitorEnd end = co_await ended->wait();
    watched.cancelCtx->removeCallback(watchedCallback);
    monitor.cancelCtx->removeCallback(ownCallback);
    co_return end;
}

DetachedTask runMonitorSession(ConnectionPtr record, SessionChannelPtr channel, bool suppressLogs) {
    std::shared_ptr<SshLink> link = channel->link();
    if (!link) {
        co_return;
    }
    EventLoop& loop = link->loop();
    countOne(monitorSessionsTotal);
    ConnectionPtr watched = record->monitoredConnection;
    if (!suppressLogs) {
        logf("%sUMONITOR [%s] %s -> %s", prefixText(greenDotPrefix()).c_str(), record->ID.c_str(),
             escapeForConsole(record->userName).c_str(), watched ? watched->ID.c_str() : "");
    }

    // The input reader: everything but Control-] is read and dropped. A
    // monitor has no host to send a break to.
    channel->refuseBreaks();
    std::weak_ptr<SessionChannel> weakChannel = channel;
    std::string id = record->ID;
    channel->onInput = [weakChannel, id] {
        auto self = weakChannel.lock();
        if (!self) {
            return;
        }
        std::string input = self->takeInput();
        if (input.find(static_cast<char>(controlBracket)) != std::string::npos) {
            Status closed = self->close();
            if (!closed) {
                logf("%sError closing channel for %s: %s", prefixText(warnPrefix()).c_str(),
                     id.c_str(), closed.error().message.c_str());
            }
            self->onInput = [weakChannel] {
                if (auto again = weakChannel.lock()) {
                    (void)again->takeInput();
                }
            };
        }
    };
    // Input typed before the reader started.
    if (channel->onInput) {
        channel->onInput();
    }

    // Without a watched session there is nothing to wait for.
    if (watched && watched->cancelCtx &&
        co_await monitorEnd(loop, *watched, *record) == MonitorEnd::monitorGone) {
        // Its own connection is gone: nobody to tell, no channel left to close.
        channel->onInput = nullptr;
        co_return;
    }

    Status written = channel->write(closingLine(*record));
    if (!written) {
        logf("%sError writing to channel for %s: %s", prefixText(warnPrefix()).c_str(),
             record->ID.c_str(), written.error().message.c_str());
    }
    Status closed = channel->close();
    if (!closed) {
        logf("%sError closing channel for %s: %s", prefixText(warnPrefix()).c_str(),
             record->ID.c_str(), closed.error().message.c_str());
    }
    channel->onInput = nullptr;
}

}  // namespace halyx
