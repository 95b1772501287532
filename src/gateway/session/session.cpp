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

// What the steps of one session share.
struct SessionContext {
    ConnectionPtr record;
    SessionChannelPtr channel;
    std::shared_ptr<SshLink> link;
    EventLoop& loop;
    std::string id;
    bool suppressLogs = false;
    std::vector<std::string> keyLog;
};

// The connection's token has fired: the client has gone, or its connection was
// closed. A session checks after each wait and then goes no further: nothing
// more is shown, no log file is opened, no host is dialled (a host with one
// console port must not lose it to a user who has already left).
bool clientGone(const SessionContext& s) {
    return s.record->cancelCtx->cancelled();
}

// 1-4: the session request, within 2 seconds. False when the session ends here.
Task<bool> receiveSessionRequest(SessionContext& s) {
    auto started = awaitSessionRequest(s.loop, *s.channel);
    std::optional<bool> proceed = co_await started->wait();
    s.channel->onSessionStarted = nullptr;
    if (!proceed.has_value()) {
        countOne(sshRequestTimeoutTotal);
        if (!s.suppressLogs) {
            logf("%sTEARDOWN [%s] %s (Timeout waiting for session request)",
                 prefixText(yellowDotPrefix()).c_str(), s.id.c_str(),
                 s.record->hostName.empty() ? "unknown" : s.record->hostName.c_str());
        }
        s.link->disconnect(false);
        co_return false;
    }
    co_return *proceed;
}

// 5: the access decision. False when the client is turned away.
Task<bool> admitClient(SessionContext& s) {
    AccessVerdict verdict = checkAccess(s.record->hostName);
    const char* shownAddress = s.record->hostName.empty() ? "unknown" : s.record->hostName.c_str();
    switch (verdict.kind) {
        case AccessVerdictKind::invalidAddress:
            if (!s.suppressLogs) {
                logf("%sTEARDOWN [%s] Invalid address: %s", prefixText(yellowDotPrefix()).c_str(),
                     s.id.c_str(), escapeForConsole(verdict.detail).c_str());
            }
            closeChannelAndConnection(*s.channel, *s.link, s.id);
            co_return false;
        case AccessVerdictKind::rejected: {
            if (!s.suppressLogs) {
                logf("%sREJECTED [%s] %s (matched %s)", prefixText(redDotPrefix()).c_str(),
                     s.id.c_str(), shownAddress, verdict.detail.c_str());
            }
            countOne(rejectedTotal);
            auto blockText = readTextFile(s.loop, blockFile, s.record->userName);
            Result<std::string> block = co_await blockText->wait();
            if (clientGone(s)) {
                co_return false;
            }
            std::string text =
                block ? normalizeLineEnds(*block) + "\r\n" : std::string("Connection blocked.\r\n");
            writeOrLog(*s.channel, s.id, text);
            closeChannelAndConnection(*s.channel, *s.link, s.id);
            co_return false;
        }
        case AccessVerdictKind::exempted:
            if (!s.suppressLogs) {
                logf("%sEXEMPTED [%s] %s (matched %s)", prefixText(greenHeartPrefix()).c_str(),
                     s.id.c_str(), shownAddress, verdict.detail.c_str());
            }
            countOne(exemptedTotal);
            co_return true;
        case AccessVerdictKind::allowed:
            co_return true;
    }
    co_return true;
}

// 6: the banner, with the client's name when a reverse lookup finds one.
// False when the client left during the lookup.
Task<bool> showBanner(SessionContext& s) {
    Result<HostPort> split = splitHostPort(s.record->hostName);
    std::string address = split ? split->host : s.record->hostName;
    auto named = lookupClientName(s.loop, address);
    std::optional<std::string> name = co_await named->wait();
    if (clientGone(s)) {
        co_return false;
    }
    writeBanner(*s.channel, *s.record, clientDescription(address, name));
    co_return true;
}

// 7: the connection delay. False when the client left during it (the spinner
// reports a client whose channel has gone; the token tells of the rest).
Task<bool> waitConnectionDelay(SessionContext& s) {
    auto delay = runDelaySpinner(s.loop, s.channel, s.record);
    DelayOutcome outcome = co_await delay->wait();
    co_return outcome != DelayOutcome::clientGone && !clientGone(s);
}

// 10: refused while new connections are denied or a graceful shutdown runs.
Task<void> refuseWhileDenying(SessionContext& s) {
    auto denyText = readTextFile(s.loop, denyFile, s.record->userName);
    Result<std::string> deny = co_await denyText->wait();
    if (clientGone(s)) {
        co_return;
    }
    if (deny) {
        writeOrLog(*s.channel, s.id, "\r\n");
        writeOrLog(*s.channel, s.id, normalizeLineEnds(*deny));
        writeOrLog(*s.channel, s.id, "\r\n");
    }
    closeChannelOrLog(*s.channel, s.id);
}

// 11: the issue text. False when the client left while it was read.
Task<bool> showIssue(SessionContext& s) {
    auto issueText = readTextFile(s.loop, issueFile, s.record->userName);
    Result<std::string> issue = co_await issueText->wait();
    if (clientGone(s)) {
        co_return false;
    }
    if (issue) {
        writeOrLog(*s.channel, s.id, normalizeLineEnds(*issue) + "\r\n");
    }
    co_return true;
}

// 12: the link time starts.
SessionRunPtr startRun(const SessionContext& s) {
    auto run = std::make_shared<SessionRun>();
    run->record = s.record;
    run->channel = s.channel;
    run->link = s.link;
    run->loop = &s.loop;
    run->start = steadyNow();
    return run;
}

// 13: the session log (none with --no-log), opened with its first lines.
// False when it cannot be created: the user is told and the channel closes;
// false too when the client left meanwhile (no file is made for it then, or,
// made just before, it is ended at once).
Task<bool> openLog(SessionContext& s, SessionRun& run, std::shared_ptr<SessionLogSink>& sink) {
    if (settings.noLog) {
        run.logwriter = [](std::string_view) -> Status { return {}; };
        co_return true;
    }
    auto opened = openSessionLog(s.loop, s.id, s.record->hostName, s.record->cancelCtx);
    Result<std::shared_ptr<SessionLogSink>> log = co_await opened->wait();
    if (!log && clientGone(s)) {
        co_return false;
    }
    if (!log) {
        writeOrLog(*s.channel, s.id, sanitizeNonASCII(log.error().message) + "\r\n");
        closeChannelOrLog(*s.channel, s.id);
        co_return false;
    }
    sink = *log;
    run.sessionLog = sink;
    run.logwriter = sink->writer();
    sink->writeStamped(" Session start\r\n");
    for (const std::string& line : s.keyLog) {
        sink->writeStamped(" " + line + "\r\n");
    }
    if (clientGone(s)) {
        sink->finish(steadyNow() - run.start);
        co_return false;
    }
    co_return true;
}

// 14-17: the target (the user's alt host or the default), recorded and
// written to the log. Nothing when its text does not parse: the user and the
// log are told, and the channel closes.
std::optional<std::string> chooseTarget(SessionContext& s, SessionLogSink* log) {
    auto alt = settings.altHosts.find(s.record->userName);
    bool isAltHost = alt != settings.altHosts.end();
    std::string targetDest = isAltHost ? alt->second : settings.telnetHostPort;
    Result<ParsedTarget> target = parseHostPort(targetDest);
    if (!target) {
        std::string message =
            isAltHost
                ? strFormat("Error parsing alt-host for user %s: %s", s.record->userName.c_str(),
                            sanitizeNonASCII(target.error().message).c_str())
                : strFormat("Error parsing default telnet-host: %s",
                            sanitizeNonASCII(target.error().message).c_str());
        writeOrLog(*s.channel, s.id, message + "\r\n\r\n");
        logf("%s%s", prefixText(warnPrefix()).c_str(), escapeForConsole(message).c_str());
        closeChannelOrLog(*s.channel, s.id);
        return std::nullopt;
    }
    if (isAltHost) {
        countOne(altHostRoutesTotal);
        logf("%sALTROUTE [%s] %s -> %s", prefixText(greenDotPrefix()).c_str(), s.id.c_str(),
             escapeForConsole(s.record->userName).c_str(), targetDest.c_str());
    }
    {
        std::lock_guard lock(connectionsMutex);
        s.record->targetHost = target->host;
        s.record->targetPort = target->port;
    }
    if (log != nullptr) {
        log->writeStamped(" Target: " + targetDest + "\r\n");
        log->writeStamped(" Connection sharing username: '" + s.record->shareableUsername +
                          "'\r\n");
    }
    return targetDest;
}

// 18-20: the dial; the connection, with no-delay for TCP, is the session's
// and the SSH connection's from then on. False when there is none: a failure
// is counted, logged and shown, and the channel closes; a client that left
// while the dial ran ends the session quietly.
Task<bool> connectTarget(SessionContext& s, SessionRun& run, const std::string& targetDest) {
    countOne(telnetConnectionsTotal);
    auto dialled = dialTarget(s.loop, *s.record, targetDest);
    Result<UniqueFd> connection = co_await dialled->wait();
    if (!connection) {
        if (connection.error().kind == ErrorKind::closedResource &&
            s.record->cancelCtx->cancelled()) {
            co_return false;
        }
        countOne(telnetFailuresTotal);
        logf("%sError connecting %s -> %s: %s", prefixText(warnPrefix()).c_str(), s.id.c_str(),
             targetDest.c_str(), connection.error().message.c_str());
        writeOrLog(*s.channel, s.id, sanitizeNonASCII(connection.error().message) + "\r\n\r\n");
        closeChannelOrLog(*s.channel, s.id);
        co_return false;
    }
    if (!isUnixSocket(targetDest)) {
        int on = 1;
        setsockopt(connection->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    run.telnet = StreamSocket::adopt(s.loop, std::move(connection).value());
    run.hostTelnet.emplace(steadyNow());
    s.link->telnetConn = run.telnet;
    co_return true;
}

// 21-23: the negotiation, the first window-size report, then the pumps until
// both have ended; a session whose connection is gone skips what is left.
Task<void> relay(SessionContext& s, const SessionRunPtr& run) {
    if (!s.record->cancelCtx->cancelled()) {
        auto negotiated = negotiateTelnet(run);
        co_await negotiated->wait();
        if (s.record->nawsActive && s.record->initialWindowWidth != 0 &&
            s.record->initialWindowHeight != 0) {
            ByteWriter toHost = [run](std::string_view bytes) { return run->telnet->write(bytes); };
            sendNaws(toHost, s.id, s.record->initialWindowWidth, s.record->initialWindowHeight);
        }
    }
    if (!s.record->cancelCtx->cancelled()) {
        auto pumps = startPumps(run);
        co_await pumps->wait();
    }
}

// 24: the TELNET connection closes.
void closeTelnetConnection(SessionContext& s, SessionRun& run) {
    if (s.link->telnetConn == run.telnet) {
        s.link->telnetConn.reset();
    }
    Status closed = run.telnet->close();
    if (!closed) {
        logFailure("closing remote connection", s.id, closed.error());
    }
}

// 14-24: from the target to the end of the TELNET connection; every way out
// of here ends the session log next.
Task<void> reachHost(SessionContext& s, const SessionRunPtr& run, SessionLogSink* log) {
    std::optional<std::string> targetDest = chooseTarget(s, log);
    if (!targetDest) {
        co_return;
    }
    if (!co_await connectTarget(s, *run, *targetDest)) {
        co_return;
    }
    co_await relay(s, run);
    closeTelnetConnection(s, *run);
}

DetachedTask runSession(ConnectionPtr record, SessionChannelPtr channel,
                        std::vector<std::string> keyLog) {
    std::shared_ptr<SshLink> link = channel->link();
    if (!link) {
        co_return;
    }
    SessionContext s{record,
                     channel,
                     link,
                     link->loop(),
                     record->ID,
                     gracefulShutdownMode.load() != 0 || denyNewConnectionsMode.load() != 0,
                     std::move(keyLog)};
    if (!co_await receiveSessionRequest(s) || !co_await admitClient(s)) {
        co_return;
    }
    if (!settings.noBanner && !co_await showBanner(s)) {
        co_return;
    }
    if (settings.sshDelay > 0 && !co_await waitConnectionDelay(s)) {
        co_return;
    }
    // 8, 9: counted; monitors take their own path.
    countOne(sshSessionsTotal);
    if (record->monitoring) {
        runMonitorSession(record, channel, s.suppressLogs);
        co_return;
    }
    if (gracefulShutdownMode.load() != 0 || denyNewConnectionsMode.load() != 0) {
        co_await refuseWhileDenying(s);
        co_return;
    }
    if (!co_await showIssue(s)) {
        co_return;
    }
    SessionRunPtr run = startRun(s);
    std::shared_ptr<SessionLogSink> sessionLog;
    if (!co_await openLog(s, *run, sessionLog)) {
        co_return;
    }
    co_await reachHost(s, run, sessionLog.get());
    if (sessionLog) {
        sessionLog->finish(steadyNow() - run->start);
    }
}

}  // namespace

void handleSession(SessionStart start) {
    runSession(std::move(start.record), std::move(start.channel), std::move(start.keyLog));
}

}  // namespace halyx
