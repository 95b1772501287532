// The two data pumps of an admitted session.
//
// TELNET to SSH: the host is read in chunks of at most 1024 bytes; with a
// TELNET host each chunk goes through the session's decoder (whose commands
// are answered); 0x00 is removed on the way to the user and kept in the log;
// what the user gets is copied to the session's monitors. While the user's
// channel holds more than 64 KiB the host is not read (TCP slows it down).
// When the host ends the connection the user gets the closing report and the
// channel is closed. A TELNET host's commands are answered whether or not it
// reads: while more than 1 MiB of answers waits for it, it is not read either.
//
// SSH to TELNET: the user's bytes go one by one through the input machine
// (escape menu, keymap, plain bytes); with a TELNET host what it sends of the
// user's bytes is encoded (the menu's own commands are not). While the host's
// socket holds more than 64 KiB the channel's input is left with libssh, whose
// window then closes.
#include <algorithm>
#include <cstring>

#include "common/text_format.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/session/monitor.hpp"
#include "gateway/session/session_log_sink.hpp"
#include "gateway/session/session_run.hpp"
#include "gateway/session/telnet_negotiation.hpp"
#include "gateway/session/user_input_batch.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "session_controls/escape_menu.hpp"
#include "session_controls/input_machine.hpp"
#include "session_controls/traffic_report.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

constexpr size_t hostReadSize = 1024;
constexpr size_t backpressureMark = 64 * 1024;
// What may wait for the host before its reads stop: a host that asks and never
// reads (a terminal-type request costs 6 bytes, its answer the type's length)
// would otherwise fill memory with answers. The user's own bytes stop at
// backpressureMark plus one channel read, well below it.
constexpr size_t hostBacklogMark = 1024 * 1024;

struct PumpState {
    SessionRunPtr run;
    std::shared_ptr<Completion<bool>> done;
    bool hostPumpDone = false;
    bool userPumpDone = false;
    CancelToken::CallbackId cancelCallback = 0;

    // The SSH-to-TELNET side.
    InputState input;
    TimerId keymapTimer = 0;
    ByteWriter hostWriter;      // the user's bytes, encoded for the host's protocol
    ByteWriter menuHostWriter;  // the escape menu's commands, as they are
    ByteWriter userWriter;
    ChannelCloser closer;
    StatusSnapshotSource snapshot;
    std::unique_ptr<InputContext> context;
    // What the machine sends for one channel read leaves in one send and one
    // log write at the end of that read's handling.
    std::unique_ptr<UserInputBatch> batch;
    std::shared_ptr<PumpState> self;  // released when both pumps have ended
    // The raw host bytes of one readiness, written to the log in one call at
    // its end: nothing else can reach the log in between, so the order stays.
    std::string pendingLog;
    // A TELNET host's decoded bytes of one chunk, for the user in one write.
    std::string pendingUser;
    ByteWriter collectUser;       // appends to pendingUser
    NegotiationIO answerIO;       // where answers to a TELNET host's commands go
    TimerId classifierTimer = 0;  // while the host is undecided
    // The session log's queue is over its bound: this session's reads wait
    // on both sides until the log writer has caught up.
    bool logPaused = false;

    void finishIfBoth() {
        if (hostPumpDone && userPumpDone) {
            if (run->sessionLog) {
                run->sessionLog->setDrainedHandler(nullptr);
            }
            run->channel->onInput = nullptr;
            run->channel->onDrained = nullptr;
            if (run->telnet) {
                run->telnet->setDrainedHandler(nullptr);
                run->telnet->setBatchEndHandler(nullptr);
            }
            run->record->cancelCtx->removeCallback(cancelCallback);
            run->loop->cancelTimer(classifierTimer);
            done->complete(true);
            self.reset();
        }
    }
};

using PumpStatePtr = std::shared_ptr<PumpState>;

// The chunk without its 0x00 bytes; most chunks have none and are not copied.
std::string_view withoutNulBytes(std::string_view chunk, std::string& scratch) {
    if (std::memchr(chunk.data(), '\0', chunk.size()) == nullptr) {
        return chunk;
    }
    scratch.clear();
    for (char c : chunk) {
        if (c != '\0') {
            scratch += c;
        }
    }
    return scratch;
}

void writeLog(const SessionRun& run, std::string_view bytes) {
    Status logged = run.logwriter(bytes);
    if (!logged) {
        logf("%sError writing to log for %s: %s", prefixText(warnPrefix()).c_str(),
             run.record->ID.c_str(), logged.error().message.c_str());
    }
}

void writeUser(const SessionRun& run, std::string_view bytes) {
    Status written = run.channel->write(bytes);
    if (!written) {
        logf("%sError writing to channel for %s: %s", prefixText(warnPrefix()).c_str(),
             run.record->ID.c_str(), written.error().message.c_str());
    }
}

// The host ended the connection: the closing report, then the channel closes.
void sendClosingReport(SessionRun& run) {
    auto elapsed = steadyNow() - run.start;
    std::string linkTime = formatCompactDuration(elapsed);
    logf("%sDETACHED [%s] %s@%s (link time %s)", prefixText(yellowDotPrefix()).c_str(),
         run.record->ID.c_str(), escapeForConsole(run.record->userName).c_str(),
         run.record->hostName.c_str(), linkTime.c_str());
    writeUser(run, strFormat("\r\nCONNECTION CLOSED (link time %s)\r\n\r\n", linkTime.c_str()));
    writeUser(run, trafficStatisticsLine("SSH", run.sshIn.load(), run.sshOut.load(), elapsed));
    writeUser(run,
              trafficStatisticsLine("NVT", run.telnetIn.load(), run.telnetOut.load(), elapsed));
    writeUser(run, "\r\n");
    Status closed = run.channel->close();
    if (!closed) {
        logf("%sError closing channel for %s: %s", prefixText(warnPrefix()).c_str(),
             run.record->ID.c_str(), closed.error().message.c_str());
    }
    run.record->sshInTotal.store(run.sshIn.load());
    run.record->sshOutTotal.store(run.sshOut.load());
}

// Host bytes for the user: without their 0x00 bytes, counted, to the user
// and to the monitors.
void forwardToUser(SessionRun& run, std::string_view bytes) {
    std::string scratch;
    std::string_view forwarded = withoutNulBytes(bytes, scratch);
    run.sshOut.fetch_add(forwarded.size());
    run.record->sshOutTotal.fetch_add(forwarded.size());
    writeUser(run, forwarded);
    copyToMonitors(*run.record, forwarded);
}

void flushUserBytes(PumpState& state) {
    if (!state.pendingUser.empty()) {
        forwardToUser(*state.run, state.pendingUser);
        state.pendingUser.clear();
    }
}

// A log queue over its bound pauses this session's reads on both sides, and
// no other session's; the log's drained handler resumes them.
void pauseWhileLogIsFull(PumpState& state) {
    SessionRun& run = *state.run;
    if (state.logPaused || !run.sessionLog || !run.sessionLog->full()) {
        return;
    }
    state.logPaused = true;
    run.telnet->pauseReading();
    run.channel->setInputPaused(true);
}

// The host is read again unless the user's channel, the host's own backlog
// or the session log still holds its reads.
void resumeHostReads(PumpState& state) {
    SessionRun& run = *state.run;
    if (!state.hostPumpDone && !state.logPaused && run.channel->queuedBytes() <= backpressureMark &&
        run.telnet->queuedBytes() <= hostBacklogMark) {
        run.telnet->resumeReading();
    }
}

// Resumes what no other backpressure holds.
void resumeAfterLogDrained(PumpState& state) {
    SessionRun& run = *state.run;
    state.logPaused = false;
    resumeHostReads(state);
    if (!state.userPumpDone && run.telnet->queuedBytes() <= backpressureMark) {
        run.channel->setInputPaused(false);
    }
}

void flushHostLog(PumpState& state) {
    if (state.pendingLog.empty()) {
        return;
    }
    SessionRun& run = *state.run;
    if (run.sessionLog) {
        // Handed over whole, without a copy.
        Status queued = run.sessionLog->write(std::move(state.pendingLog));
        if (!queued) {
            logf("%sError writing to log for %s: %s", prefixText(warnPrefix()).c_str(),
                 run.record->ID.c_str(), queued.error().message.c_str());
        }
    } else {
        writeLog(run, state.pendingLog);
    }
    state.pendingLog.clear();
    pauseWhileLogIsFull(state);
}

// The writers of the TELNET host's side; they live as long as the state. Trace
// lines follow what the user and the log received before them.
void buildHostWriters(PumpState& state) {
    PumpState* raw = &state;
    ByteWriter traceLog = negotiationTraceLog(*state.run);
    state.collectUser = [raw](std::string_view bytes) -> Status {
        raw->pendingUser.append(bytes);
        return {};
    };
    state.answerIO = NegotiationIO{
        [raw](std::string_view bytes) -> Status { return raw->run->telnet->write(bytes); },
        [raw](std::string_view bytes) -> Status {
            flushUserBytes(*raw);
            return raw->run->channel->write(bytes);
        },
        [raw, traceLog](std::string_view bytes) -> Status {
            flushHostLog(*raw);
            return traceLog(bytes);
        }};
}

HostAnswerContext answerContext(const PumpState& state) {
    Connection& record = *state.run->record;
    return HostAnswerContext{state.answerIO,    record.termType,    record.userName,
                             record.nawsActive, record.windowWidth, record.windowHeight,
                             record.ID};
}

void armClassifierTimer(const PumpStatePtr& state);

void onHostChunk(const PumpStatePtr& state, std::string_view chunk) {
    SessionRun& run = *state->run;
    trafficInTotal.fetch_add(chunk.size(), std::memory_order_relaxed);
    run.telnetIn.fetch_add(chunk.size());
    state->pendingLog.append(chunk);
    HostTelnet& host = *run.hostTelnet;
    if (host.kind() == HostKind::raw) {
        forwardToUser(run, chunk);
    } else {
        host.fromHost(chunk, steadyNow(), state->collectUser, answerContext(*state));
        flushUserBytes(*state);
        armClassifierTimer(state);
    }
    run.record->setLastActivityTime(steadyNow());
    if (run.channel->queuedBytes() > backpressureMark ||
        run.telnet->queuedBytes() > hostBacklogMark) {
        run.telnet->pauseReading();
    }
}

// An undecided host's wait ends: it is a raw host, and what it sent goes on.
void decideRawHost(const PumpStatePtr& state, TimePoint now) {
    state->run->hostTelnet->fire(now, state->collectUser);
    flushUserBytes(*state);
}

void armClassifierTimer(const PumpStatePtr& state) {
    SessionRun& run = *state->run;
    run.loop->cancelTimer(state->classifierTimer);
    state->classifierTimer = 0;
    std::optional<TimePoint> when = run.hostTelnet->deadline();
    if (!when || state->hostPumpDone) {
        return;
    }
    std::weak_ptr<PumpState> weak = state;
    state->classifierTimer = run.loop->addTimer(*when, [weak] {
        auto self = weak.lock();
        if (!self || self->hostPumpDone) {
            return;
        }
        self->classifierTimer = 0;
        decideRawHost(self, steadyNow());
        armClassifierTimer(self);
    });
}

void endHostPump(const PumpStatePtr& state, bool report) {
    if (state->hostPumpDone) {
        return;
    }
    flushHostLog(*state);
    if (report && state->run->hostTelnet->kind() == HostKind::undecided) {
        decideRawHost(state, TimePoint::max());  // the bytes held still reach the user
    }
    state->hostPumpDone = true;
    state->run->telnet->pauseReading();
    if (report) {
        state->run->channel->setExitStatus(0);  // the host ended the session
        sendClosingReport(*state->run);
    }
    state->finishIfBoth();
}

void armKeymapTimer(const PumpStatePtr& state);

void logRemoteWriteFailure(const SessionRun& run, const Status& written) {
    if (!written) {
        logf("%sError writing to remote for %s: %s", prefixText(warnPrefix()).c_str(),
             run.record->ID.c_str(), written.error().message.c_str());
    }
}

// The end of what one read of the user's channel (or a timer, or the end)
// produced: its bytes in one send and one log write.
void finishUserRead(const PumpStatePtr& state) {
    SessionRun& run = *state->run;
    state->batch->flush();
    ByteWriter socket = [&run](std::string_view bytes) { return run.telnet->write(bytes); };
    logRemoteWriteFailure(run, run.hostTelnet->finishUserRead(socket));
    pauseWhileLogIsFull(*state);
}

// The log writer a menu selection's own log write goes to, which reports a
// failure with the menu's text.
ByteWriter menuLogWriter(const SessionRun& run, char selection) {
    std::string_view failure = menuLogFailureText(selection);
    if (!run.sessionLog || failure.empty()) {
        return run.logwriter;
    }
    return run.sessionLog->writer(std::string(failure));
}

// A menu selection writes straight through, after what came before it.
void feedByte(const PumpStatePtr& state, char byte, TimePoint now) {
    if (!state->input.menuMode) {
        onByte(state->input, *state->context, byte, now);
        return;
    }
    state->batch->flush();
    ByteWriter log = menuLogWriter(*state->run, byte);
    state->batch->setDirect(&state->hostWriter, &log);
    onByte(state->input, *state->context, byte, now);
    state->batch->setDirect(nullptr, nullptr);
}

// The bytes of one read arrived together: one reading of the clock. Runs of
// plain bytes go to the machine whole, the others one at a time; each is
// counted before it is handled (a status report counts its own key).
void feedBytes(const PumpStatePtr& state, std::string_view rest, TimePoint now) {
    SessionRun& run = *state->run;
    while (!rest.empty()) {
        size_t plain = plainPrefixLength(state->input, *state->context, rest);
        size_t taken = plain > 0 ? plain : 1;
        run.record->setLastActivityTime(now);
        run.sshIn.fetch_add(taken);
        run.record->sshInTotal.fetch_add(taken);
        if (plain > 0) {
            onPlainBytes(*state->context, rest.substr(0, plain));
        } else {
            feedByte(state, rest.front(), now);
        }
        rest.remove_prefix(taken);
    }
}

// A break request of the client's that comes next in its input: the menu's
// Break, straight through after what came before it.
bool takeBreak(const PumpStatePtr& state, TimePoint now) {
    SessionRun& run = *state->run;
    if (!run.channel->takeBreak()) {
        return false;
    }
    run.record->setLastActivityTime(now);
    state->batch->flush();
    ByteWriter log = menuLogWriter(run, 'B');
    state->batch->setDirect(&state->hostWriter, &log);
    onBreak(state->input, *state->context);
    state->batch->setDirect(nullptr, nullptr);
    return true;
}

void feedUserInput(const PumpStatePtr& state) {
    if (state->userPumpDone) {
        return;
    }
    SessionRun& run = *state->run;
    TimePoint now = steadyNow();
    do {
        feedBytes(state, run.channel->takeInput(), now);
    } while (takeBreak(state, now));
    finishUserRead(state);
    armKeymapTimer(state);
    if (run.telnet->queuedBytes() > backpressureMark) {
        run.channel->setInputPaused(true);
    }
    if (run.channel->inputEnded() && !state->userPumpDone) {
        // End of file from the client, or the channel is gone.
        onEnd(state->input, *state->context);
        finishUserRead(state);
        state->userPumpDone = true;
        run.channel->refuseBreaks();
        if (state->keymapTimer != 0) {
            run.loop->cancelTimer(state->keymapTimer);
            state->keymapTimer = 0;
        }
        state->finishIfBoth();
    }
}

void armKeymapTimer(const PumpStatePtr& state) {
    SessionRun& run = *state->run;
    if (state->keymapTimer != 0) {
        run.loop->cancelTimer(state->keymapTimer);
        state->keymapTimer = 0;
    }
    std::optional<TimePoint> when = deadline(state->input);
    if (!when || state->userPumpDone) {
        return;
    }
    std::weak_ptr<PumpState> weak = state;
    state->keymapTimer = run.loop->addTimer(*when, [weak] {
        auto self = weak.lock();
        if (!self || self->userPumpDone) {
            return;
        }
        self->keymapTimer = 0;
        onTimer(self->input, *self->context, steadyNow());
        finishUserRead(self);
        armKeymapTimer(self);
    });
}

void endUserPumpOnCancel(const PumpStatePtr& state) {
    if (state->userPumpDone) {
        return;
    }
    onEnd(state->input, *state->context);
    finishUserRead(state);
    state->userPumpDone = true;
    state->run->channel->refuseBreaks();
    if (state->keymapTimer != 0) {
        state->run->loop->cancelTimer(state->keymapTimer);
        state->keymapTimer = 0;
    }
}

SessionStatusSnapshot takeSnapshot(const SessionRun& run) {
    SessionStatusSnapshot snapshot;
    const Connection& record = *run.record;
    snapshot.shareableUsername = record.shareableUsername;
    snapshot.sshIn = run.sshIn.load();
    snapshot.sshOut = run.sshOut.load();
    snapshot.telnetIn = run.telnetIn.load();
    snapshot.telnetOut = run.telnetOut.load();
    snapshot.elapsed = steadyNow() - run.start;
    MonitorWalk walk;
    {
        std::lock_guard lock(connectionsMutex);
        snapshot.wasMonitored = record.wasMonitored;
        snapshot.totalMonitors = record.totalMonitors.load();
        if (snapshot.wasMonitored) {
            walk = currentMonitorsLocked(record);
            snapshot.currentMonitors = walk.monitors.size();
        }
    }
    writeLaterLog(walk);
    return snapshot;
}

void buildInputContext(const PumpStatePtr& state) {
    SessionRunPtr run = state->run;
    std::weak_ptr<SessionRun> weakRun = run;
    state->hostWriter = [weakRun](std::string_view bytes) -> Status {
        auto self = weakRun.lock();
        if (!self) {
            return makeError("use of closed network connection", ErrorKind::closedResource);
        }
        ByteWriter socket = [&self](std::string_view b) { return self->telnet->write(b); };
        return self->hostTelnet->writeUserData(bytes, socket);
    };
    // A CR of the user's still waiting for its form goes first.
    state->menuHostWriter = [weakRun](std::string_view bytes) -> Status {
        auto self = weakRun.lock();
        if (!self) {
            return makeError("use of closed network connection", ErrorKind::closedResource);
        }
        ByteWriter socket = [&self](std::string_view b) { return self->telnet->write(b); };
        Status pending = self->hostTelnet->finishUserRead(socket);
        if (!pending) {
            return pending;
        }
        return self->telnet->write(bytes);
    };
    state->userWriter = [weakRun](std::string_view bytes) -> Status {
        auto self = weakRun.lock();
        if (!self) {
            return makeError("EOF", ErrorKind::endOfFile);
        }
        return self->channel->write(bytes);
    };
    state->closer = [weakRun]() -> Status {
        auto self = weakRun.lock();
        if (!self) {
            return makeError("EOF", ErrorKind::endOfFile);
        }
        self->channel->setExitStatus(0);  // the user chose Disconnect
        return self->channel->close();
    };
    state->snapshot = [weakRun]() {
        auto self = weakRun.lock();
        return self ? takeSnapshot(*self) : SessionStatusSnapshot{};
    };
    state->batch = std::make_unique<UserInputBatch>(state->hostWriter, run->logwriter,
                                                    run->record->ID, run->telnetOut);
    state->context.reset(new InputContext{
        state->batch->hostWriter(), state->menuHostWriter, state->batch->logWriter(),
        state->userWriter, state->closer, run->record->ID, run->record->emacsKeymapEnabled,
        state->snapshot, run->telnetOut});
}

}  // namespace

std::shared_ptr<Completion<bool>> startPumps(const SessionRunPtr& run) {
    auto state = std::make_shared<PumpState>();
    state->run = run;
    state->done = Completion<bool>::make(*run->loop);
    buildInputContext(state);
    buildHostWriters(*state);

    std::weak_ptr<PumpState> weak = state;
    EventLoop* loop = run->loop;
    // Both pumps end quietly when the connection is torn down.
    state->cancelCallback = run->record->cancelCtx->onCancel([weak, loop] {
        loop->post([weak] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            endUserPumpOnCancel(self);
            endHostPump(self, false);
        });
    });

    run->telnet->setChunkSize(hostReadSize);
    run->telnet->startReading(
        hostReadSize,
        [weak](std::string_view chunk) {
            if (auto self = weak.lock(); self && !self->hostPumpDone) {
                onHostChunk(self, chunk);
            }
        },
        [weak](const Error&) {
            if (auto self = weak.lock()) {
                endHostPump(self, true);
            }
        });
    run->telnet->setBatchEndHandler([weak] {
        if (auto self = weak.lock()) {
            flushHostLog(*self);
        }
    });
    run->channel->onDrained = [weak] {
        if (auto self = weak.lock()) {
            resumeHostReads(*self);
        }
    };
    run->telnet->setDrainedHandler([weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (!self->userPumpDone && !self->logPaused) {
            self->run->channel->setInputPaused(false);
        }
        resumeHostReads(*self);
    });
    if (run->sessionLog) {
        run->sessionLog->setDrainedHandler([weak] {
            if (auto self = weak.lock()) {
                resumeAfterLogDrained(*self);
            }
        });
    }
    run->channel->onInput = [weak] {
        if (auto self = weak.lock()) {
            feedUserInput(self);
        }
    };
    // The pumps hold their state until both have ended.
    state->self = state;
    // The log may have filled during the negotiation.
    pauseWhileLogIsFull(*state);
    armClassifierTimer(state);
    // Input typed before the pumps started.
    loop->post([weak] {
        if (auto self = weak.lock()) {
            feedUserInput(self);
        }
    });
    return state->done;
}

}  // namespace halyx
