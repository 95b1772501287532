// The session task of one SSH session channel, step by step: the session
// request, the access decision, the banner, the delay, monitors, deny mode,
// the issue text, the session log, the target, the dial, the negotiation, the
// pumps and the end.
#include "gateway/session/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "access/access_lists.hpp"
#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/session/banner.hpp"
#include "gateway/session/monitor.hpp"
#include "gateway/session/session_log_sink.hpp"
#include "gateway/session/session_run.hpp"
#include "gateway/session/session_texts.hpp"
#include "gateway/session/telnet_negotiation.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "net/dial.hpp"
#include "net/stream_socket.hpp"
#include "process/lifecycle.hpp"
#include "process/settings.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_pool.hpp"
#include "stats/counters.hpp"
#include "telnet/telnet_writer.hpp"

namespace halyx {

namespace {

using namespace std::chrono_literals;

constexpr auto sessionRequestWait = 2s;
constexpr auto spinnerFrame = 100ms;
constexpr char spinner[4] = {'|', '/', '-', '\\'};

// "Error <what> for <id>: <cause>".
void logFailure(const char* what, const std::string& id, const Error& error) {
    logf("%sError %s for %s: %s", prefixText(warnPrefix()).c_str(), what, id.c_str(),
         error.message.c_str());
}

void writeOrLog(SessionChannel& channel, const std::string& id, std::string_view text) {
    Status written = channel.write(text);
    if (!written) {
        logFailure("writing to channel", id, written.error());
    }
}

void closeChannelOrLog(SessionChannel& channel, const std::string& id) {
    Status closed = channel.close();
    if (!closed) {
        logFailure("closing channel", id, closed.error());
    }
}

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

// Reads a text file off the loop.
std::shared_ptr<Completion<Result<std::string>>> readTextFile(EventLoop& loop, std::string base,
                                                              std::string user) {
    auto read = Completion<Result<std::string>>::make(loop);
    EventLoop* owner = &loop;
    filePool().submit([owner, read, base = std::move(base), user = std::move(user)] {
        Result<std::string> content = getFileContent(base, user);
        owner->post(
            [read, content = std::move(content)]() mutable { read->complete(std::move(content)); });
    });
    return read;
}

// The dial, resumed with the connection or its error; a cancelled session
// stops the dial and resumes with the cancellation.
std::shared_ptr<Completion<Result<UniqueFd>>> dialTarget(EventLoop& loop, const Connection& record,
                                                         const std::string& target) {
    auto dialled = Completion<Result<UniqueFd>>::make(loop);
    DialHandle handle = dialDest(
        loop, target, [dialled](Result<UniqueFd> result) { dialled->complete(std::move(result)); });
    EventLoop* owner = &loop;
    record.cancelCtx->onCancel([owner, dialled, handle]() mutable {
        owner->post([dialled, handle]() mutable {
            handle.cancel();
            dialled->complete(makeError("session ended", ErrorKind::closedResource));
        });
    });
    return dialled;
}

enum class DelayOutcome { finished, clientGone };

// The --ssh-delay spinner: a frame every 100 ms until the delay has passed.
std::shared_ptr<Completion<DelayOutcome>> runDelaySpinner(EventLoop& loop,
                                                          SessionChannelPtr channel,
                                                          ConnectionPtr record);

struct SpinnerState {
    EventLoop* loop;
    SessionChannelPtr channel;
    ConnectionPtr record;
    std::shared_ptr<Completion<DelayOutcome>> done;
    TimePoint started;
    int index = 0;
};

void waitKill(const SpinnerState& spinnerState, const Error& error) {
    countOne(delayAbandonedTotal);
    logf("%sWAITKILL [%s] %s@%s: %s", prefixText(yellowDotPrefix()).c_str(),
         spinnerState.record->ID.c_str(), escapeForConsole(spinnerState.record->userName).c_str(),
         spinnerState.record->hostName.c_str(), error.message.c_str());
    if (auto link = spinnerState.channel->link()) {
        link->disconnect(false);
    }
}

void spinnerStep(std::shared_ptr<SpinnerState> state) {
    std::chrono::duration<double> elapsed = steadyNow() - state->started;
    if (elapsed.count() >= settings.sshDelay) {
        Status cleared = state->channel->write("\r \r");
        if (!cleared && cleared.error().kind == ErrorKind::endOfFile) {
            waitKill(*state, cleared.error());
            state->done->complete(DelayOutcome::clientGone);
            return;
        }
        if (!cleared) {
            logFailure("clearing delay spinner from channel", state->record->ID, cleared.error());
        }
        state->done->complete(DelayOutcome::finished);
        return;
    }
    char frame[2] = {'\r', spinner[state->index]};
    Status written = state->channel->write(std::string_view(frame, 2));
    if (!written && written.error().kind == ErrorKind::endOfFile) {
        waitKill(*state, written.error());
        state->done->complete(DelayOutcome::clientGone);
        return;
    }
    if (!written) {
        logFailure("writing delay spinner to channel", state->record->ID, written.error());
        state->started = steadyNow() - std::chrono::hours(24);  // leave the loop
        spinnerStep(state);
        return;
    }
    state->loop->addTimerAfter(spinnerFrame, [state] {
        state->index = (state->index + 1) % 4;
        spinnerStep(state);
    });
}

std::shared_ptr<Completion<DelayOutcome>> runDelaySpinner(EventLoop& loop,
                                                          SessionChannelPtr channel,
                                                          ConnectionPtr record) {
    auto state = std::make_shared<SpinnerState>();
    state->loop = &loop;
    state->channel = std::move(channel);
    state->record = std::move(record);
    state->done = Completion<DelayOutcome>::make(loop);
    state->started = steadyNow();
    spinnerStep(state);
    return state->done;
}

// Ends a session refused before the banner: close the channel, then the connection.
void closeChannelAndConnection(SessionChannel& channel, SshLink& link, const std::string& id) {
    closeChannelOrLog(channel, id);
    link.disconnect(true);
}

DetachedTask runSession(ConnectionPtr record, SessionChannelPtr channel,
                        std::vector<std::string> keyLog) {
    std::shared_ptr<SshLink> link = channel->link();
    if (!link) {
        co_return;
    }
    EventLoop& loop = link->loop();
    const std::string id = record->ID;
    const bool suppressLogs =
        gracefulShutdownMode.load() != 0 || denyNewConnectionsMode.load() != 0;

    // 1-4: the session request, within 2 seconds.
    auto started = awaitSessionRequest(loop, *channel);
    std::optional<bool> proceed = co_await started->wait();
    channel->onSessionStarted = nullptr;
    if (!proceed.has_value()) {
        countOne(sshRequestTimeoutTotal);
        if (!suppressLogs) {
            logf("%sTEARDOWN [%s] %s (Timeout waiting for session request)",
                 prefixText(yellowDotPrefix()).c_str(), id.c_str(),
                 record->hostName.empty() ? "unknown" : record->hostName.c_str());
        }
        link->disconnect(false);
        co_return;
    }
    if (!*proceed) {
        co_return;
    }

    // 5: the access decision.
    AccessVerdict verdict = checkAccess(record->hostName);
    const char* shownAddress = record->hostName.empty() ? "unknown" : record->hostName.c_str();
    switch (verdict.kind) {
        case AccessVerdictKind::invalidAddress:
            if (!suppressLogs) {
                logf("%sTEARDOWN [%s] Invalid address: %s", prefixText(yellowDotPrefix()).c_str(),
                     id.c_str(), escapeForConsole(verdict.detail).c_str());
            }
            closeChannelAndConnection(*channel, *link, id);
            co_return;
        case AccessVerdictKind::rejected: {
            if (!suppressLogs) {
                logf("%sREJECTED [%s] %s (matched %s)", prefixText(redDotPrefix()).c_str(),
                     id.c_str(), shownAddress, verdict.detail.c_str());
            }
            countOne(rejectedTotal);
            auto blockText = readTextFile(loop, blockFile, record->userName);
            Result<std::string> block = co_await blockText->wait();
            std::string text =
                block ? normalizeLineEnds(*block) + "\r\n" : std::string("Connection blocked.\r\n");
            writeOrLog(*channel, id, text);
            closeChannelAndConnection(*channel, *link, id);
            co_return;
        }
        case AccessVerdictKind::exempted:
            if (!suppressLogs) {
                logf("%sEXEMPTED [%s] %s (matched %s)", prefixText(greenHeartPrefix()).c_str(),
                     id.c_str(), shownAddress, verdict.detail.c_str());
            }
            countOne(exemptedTotal);
            break;
        case AccessVerdictKind::allowed:
            break;
    }

    // 6: the banner.
    if (!settings.noBanner) {
        std::string address;
        Result<HostPort> split = splitHostPort(record->hostName);
        address = split ? split->host : record->hostName;
        auto named = lookupClientName(loop, address);
        std::optional<std::string> name = co_await named->wait();
        writeBanner(*channel, *record, clientDescription(address, name));
    }

    // 7: the connection delay.
    if (settings.sshDelay > 0) {
        auto delay = runDelaySpinner(loop, channel, record);
        DelayOutcome outcome = co_await delay->wait();
        if (outcome == DelayOutcome::clientGone) {
            co_return;
        }
    }

    // 8, 9: counted; monitors take their own path.
    countOne(sshSessionsTotal);
    if (record->monitoring) {
        runMonitorSession(record, channel, suppressLogs);
        co_return;
    }

    // 10: refused while new connections are denied or a graceful shutdown runs.
    if (gracefulShutdownMode.load() != 0 || denyNewConnectionsMode.load() != 0) {
        auto denyText = readTextFile(loop, denyFile, record->userName);
        Result<std::string> deny = co_await denyText->wait();
        if (deny) {
            writeOrLog(*channel, id, "\r\n");
            writeOrLog(*channel, id, normalizeLineEnds(*deny));
            writeOrLog(*channel, id, "\r\n");
        }
        closeChannelOrLog(*channel, id);
        co_return;
    }

    // 11: the issue text.
    {
        auto issueText = readTextFile(loop, issueFile, record->userName);
        Result<std::string> issue = co_await issueText->wait();
        if (issue) {
            writeOrLog(*channel, id, normalizeLineEnds(*issue) + "\r\n");
        }
    }

    // 12, 13: the link time starts; the session log.
    auto run = std::make_shared<SessionRun>();
    run->record = record;
    run->channel = channel;
    run->link = link;
    run->loop = &loop;
    run->start = steadyNow();
    std::shared_ptr<SessionLogSink> sessionLog;
    if (settings.noLog) {
        run->logwriter = [](std::string_view) -> Status { return {}; };
    } else {
        auto opened = openSessionLog(loop, id, record->hostName);
        Result<std::shared_ptr<SessionLogSink>> log = co_await opened->wait();
        if (!log) {
            writeOrLog(*channel, id, sanitizeNonASCII(log.error().message) + "\r\n");
            closeChannelOrLog(*channel, id);
            co_return;
        }
        sessionLog = *log;
        run->logwriter = sessionLog->writer();
        sessionLog->writeStamped(" Session start\r\n");
        for (const std::string& line : keyLog) {
            sessionLog->writeStamped(" " + line + "\r\n");
        }
    }
    // From here every way out writes the end line and closes the log.
    auto endSessionLog = [&sessionLog, &run] {
        if (sessionLog) {
            sessionLog->finish(steadyNow() - run->start);
        }
    };

    // 14-16: the target.
    auto alt = settings.altHosts.find(record->userName);
    bool isAltHost = alt != settings.altHosts.end();
    std::string targetDest = isAltHost ? alt->second : settings.telnetHostPort;
    Result<ParsedTarget> target = parseHostPort(targetDest);
    if (!target) {
        std::string message =
            isAltHost
                ? strFormat("Error parsing alt-host for user %s: %s", record->userName.c_str(),
                            sanitizeNonASCII(target.error().message).c_str())
                : strFormat("Error parsing default telnet-host: %s",
                            sanitizeNonASCII(target.error().message).c_str());
        writeOrLog(*channel, id, message + "\r\n\r\n");
        logf("%s%s", prefixText(warnPrefix()).c_str(), escapeForConsole(message).c_str());
        closeChannelOrLog(*channel, id);
        endSessionLog();
        co_return;
    }
    if (isAltHost) {
        countOne(altHostRoutesTotal);
        logf("%sALTROUTE [%s] %s -> %s", prefixText(greenDotPrefix()).c_str(), id.c_str(),
             escapeForConsole(record->userName).c_str(), targetDest.c_str());
    }
    {
        std::lock_guard lock(connectionsMutex);
        record->targetHost = target->host;
        record->targetPort = target->port;
    }
    // 17: the target and the sharing username in the log.
    if (sessionLog) {
        sessionLog->writeStamped(" Target: " + targetDest + "\r\n");
        sessionLog->writeStamped(" Connection sharing username: '" + record->shareableUsername +
                                 "'\r\n");
    }

    // 18, 19: the dial.
    countOne(telnetConnectionsTotal);
    auto dialled = dialTarget(loop, *record, targetDest);
    Result<UniqueFd> connection = co_await dialled->wait();
    if (!connection) {
        if (connection.error().kind == ErrorKind::closedResource &&
            record->cancelCtx->cancelled()) {
            endSessionLog();
            co_return;  // the client left while the dial ran
        }
        countOne(telnetFailuresTotal);
        logf("%sError connecting %s -> %s: %s", prefixText(warnPrefix()).c_str(), id.c_str(),
             targetDest.c_str(), connection.error().message.c_str());
        writeOrLog(*channel, id, sanitizeNonASCII(connection.error().message) + "\r\n\r\n");
        closeChannelOrLog(*channel, id);
        endSessionLog();
        co_return;
    }

    // 20: no-delay for TCP; the connection is the record's from now on.
    if (!isUnixSocket(targetDest)) {
        int on = 1;
        setsockopt(connection->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    run->telnet = StreamSocket::adopt(loop, std::move(connection).value());
    link->telnetConn = run->telnet;

    // 21, 22: the negotiation, then the first window-size report.
    if (!record->cancelCtx->cancelled()) {
        auto negotiated = negotiateTelnet(run);
        co_await negotiated->wait();
        if (record->nawsActive && record->initialWindowWidth != 0 &&
            record->initialWindowHeight != 0) {
            ByteWriter toHost = [run](std::string_view bytes) { return run->telnet->write(bytes); };
            sendNaws(toHost, id, record->initialWindowWidth, record->initialWindowHeight);
        }
    }

    // 23: the pumps, until both have ended.
    if (!record->cancelCtx->cancelled()) {
        auto pumps = startPumps(run);
        co_await pumps->wait();
    }

    // 24: the TELNET connection closes, then the session log ends.
    if (link->telnetConn == run->telnet) {
        link->telnetConn.reset();
    }
    Status closed = run->telnet->close();
    if (!closed) {
        logFailure("closing remote connection", id, closed.error());
    }
    endSessionLog();
}

}  // namespace

void handleSession(SessionStart start) {
    runSession(std::move(start.record), std::move(start.channel), std::move(start.keyLog));
}

}  // namespace halyx
