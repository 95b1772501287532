#include "gateway/session.hpp"

#include <chrono>

#include "common/text_format.hpp"
#include "console/shutdown.hpp"
#include "gateway/task.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

using namespace std::chrono_literals;

constexpr auto sessionRequestWait = 2s;

std::string prefix(std::string_view p) { return std::string(p); }

// Resumes with true/false from the request handler, or nullopt after the wait.
std::shared_ptr<Completion<std::optional<bool>>> awaitSessionRequest(EventLoop& loop,
                                                                    SessionChannel& channel) {
    auto started = Completion<std::optional<bool>>::make(loop);
    if (channel.sessionStarted.has_value()) {
        started->complete(*channel.sessionStarted);
        return started;
    }
    channel.onSessionStarted = [started](bool value) { started->complete(value); };
    loop.addTimerAfter(sessionRequestWait, [started] { started->complete(std::nullopt); });
    return started;
}

// Resumes once the client has closed the channel or the connection is gone.
std::shared_ptr<Completion<bool>> awaitChannelGone(EventLoop& loop,
                                                   const SessionChannelPtr& channel) {
    auto gone = Completion<bool>::make(loop);
    if (channel->clientGone()) {
        gone->complete(true);
        return gone;
    }
    std::weak_ptr<SessionChannel> weak = channel;
    channel->onInput = [weak, gone] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        (void)self->takeInput();  // nothing behind this channel yet: input is dropped
        if (self->clientGone()) {
            gone->complete(true);
        }
    };
    return gone;
}

void closeSshConnection(SshLink& link) { link.disconnect(true); }

DetachedTask runSession(ConnectionPtr record, SessionChannelPtr channel,
                        std::vector<std::string> keyLog) {
    std::shared_ptr<SshLink> link = channel->link();
    if (!link) {
        co_return;
    }
    EventLoop& loop = link->loop();
    const bool suppressLogs =
        gracefulShutdownMode.load() != 0 || denyNewConnectionsMode.load() != 0;
    (void)keyLog;

    // The session request: a shell within 2 seconds, or the connection ends.
    auto started = awaitSessionRequest(loop, *channel);
    std::optional<bool> proceed = co_await started->wait();
    channel->onSessionStarted = nullptr;
    if (!proceed.has_value()) {
        countOne(sshRequestTimeoutTotal);
        if (!suppressLogs) {
            logf("%sTEARDOWN [%s] %s (Timeout waiting for session request)",
                 prefix(yellowDotPrefix()).c_str(), record->ID.c_str(),
                 record->hostName.empty() ? "unknown" : record->hostName.c_str());
        }
        closeSshConnection(*link);
        co_return;
    }
    if (!*proceed) {
        co_return;  // refused by the request handler, which closed the connection
    }

    // Nothing stands behind a session yet: hold the channel until the client leaves.
    auto gone = awaitChannelGone(loop, channel);
    co_await gone->wait();
    channel->onInput = nullptr;
}

}  // namespace

void handleSession(SessionStart start) {
    runSession(std::move(start.record), std::move(start.channel), std::move(start.keyLog));
}

}  // namespace halyx
