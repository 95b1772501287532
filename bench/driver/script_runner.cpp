/*
 * Steps a session through its list of actions, sending what each action sends and matching what
 * the server returns against what it waits for. runScript is the entry: it first replays bytes
 * kept in the inbox, then runs actions that need no input, then reads until the transport has
 * nothing more. Each chunk goes through feed, which alternates runAhead and consume, so one chunk
 * can complete several actions. Position, partial matches and leftover bytes live in the
 * ClientSession, so a call can stop at any wait and a later one resumes there. Times, progress and
 * errors go to the SessionResult, where other threads can watch the atomic fields.
 */
#include "driver/script_runner.hpp"

#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/host_protocol.hpp"

namespace halyx::bench {

namespace {

constexpr char kEchoByte = 'e';

// The index is not checked: call this only while scriptOver is false.
const Action& current(const ClientSession& session) {
    return session.plan.script[session.action];
}

bool scriptOver(const ClientSession& session) {
    return session.action >= session.plan.script.size();
}

// Keeps the first error if there are several. The text is written before the release store, so a
// thread that sees the flag with an acquire load can read it.
void failScript(ClientSession& session, std::string why) {
    SessionResult& result = *session.plan.result;
    if (result.error.empty()) {
        result.error = std::move(why);
    }
    result.failed.store(true, std::memory_order_release);
}

// The time is stored before progress is published, so whoever acquires the new progress also sees
// the time. Clearing carry stops the tail of one action's input from matching the text of the
// next.
void finishAction(ClientSession& session) {
    SessionResult& result = *session.plan.result;
    result.actionDoneNanos[session.action] = nowNanos();
    ++session.action;
    session.actionStarted = false;
    session.carry.clear();
    result.progress.store(static_cast<int>(session.action), std::memory_order_release);
}

// Begins the current action; false when a write failed.
bool beginAction(ClientSession& session) {
    const Action& act = current(session);
    session.actionStarted = true;
    session.plan.result->actionStartNanos[session.action] = nowNanos();
    switch (act.kind) {
        case ActionKind::send:
            return writeData(session, act.text);
        case ActionKind::bulk:
            session.remaining = act.count;
            // The request is the command byte, "B", the count in decimal and a newline. remaining
            // then counts down the bytes that come back.
            return writeData(session,
                             std::string(1, kCommandByte) + "B" + std::to_string(act.count) + "\n");
        case ActionKind::echoRounds:
            session.remaining = act.count;
            // Only one echo is under way at a time, so a single send time is enough.
            session.echoSentAt = nowNanos();
            return writeData(session, std::string(1, kEchoByte));
        case ActionKind::capture:
            session.captureOpen = false;
            return true;
        case ActionKind::paste:
            // The command announces the count before the pasted data follows; if it cannot be
            // written, the paste is not tried.
            return writeData(session, std::string(1, kCommandByte) + "S" +
                                          std::to_string(act.count) + "\n") &&
                   writePaste(session, act.count);
        case ActionKind::skip:
            session.remaining = act.count;
            return true;
        case ActionKind::openGate: {
            Gate& gate = session.plan.gates->gates.at(act.count);
            // The text must be in place before the gate opens: the release store here pairs with
            // the acquire load in doneWithoutInput, so a session that passes the gate sees the
            // whole text.
            gate.text = session.plan.result->captured;
            gate.open.store(true, std::memory_order_release);
            return true;
        }
        case ActionKind::vanish:
            vanishTransport(session, act.count == 1);
            return true;
        default:
            return true;
    }
}

// Whether the current action is done without more input.
bool doneWithoutInput(const ClientSession& session, uint64_t releaseCount) {
    const Action& act = current(session);
    switch (act.kind) {
        case ActionKind::send:
            return true;
        // This covers a count of 0, for which no input would ever finish the action.
        case ActionKind::bulk:
        case ActionKind::echoRounds:
            return session.remaining == 0;
        case ActionKind::hold:
        case ActionKind::stall:
            // Releases are cumulative: a count of 2 also lets go a session that only now reaches
            // hold(1).
            return releaseCount >= act.count;
        case ActionKind::skip:
            return session.remaining == 0;
        case ActionKind::pause:
            // The count is in milliseconds: 250 becomes 250000000 ns, measured from the start of
            // the action.
            return nowNanos() - session.plan.result->actionStartNanos[session.action] >=
                   static_cast<int64_t>(act.count) * 1000000;
        case ActionKind::awaitGate:
            return session.plan.gates->gates.at(act.count).open.load(std::memory_order_acquire);
        case ActionKind::openGate:
        case ActionKind::vanish:
            return true;
        default:
            return false;
    }
}

// Looks for `text` in carry + chunk. Returns the offset in `chunk` just past it, or
// npos; keeps the tail in carry when not found.
size_t findAcross(ClientSession& session, std::string_view text, std::string_view chunk) {
    std::string joined = session.carry;
    joined.append(chunk);
    size_t at = joined.find(text);
    if (at == std::string::npos) {
        // One byte less than the text is the longest tail that can still begin a match. Looking
        // for "abc" in "xab" keeps "ab"; a next chunk "cd" then joins to "abcd", the match ends at
        // 3, and 3 - 2 carried bytes returns 1, leaving "d" for the next action.
        size_t keep = std::min(joined.size(), text.size() - 1);
        session.carry = joined.substr(joined.size() - keep);
        return std::string::npos;
    }
    size_t end = at + text.size();
    size_t carried = joined.size() - chunk.size();
    session.carry.clear();
    return end > carried ? end - carried : 0;
}

// Works in two phases that may span chunks: find the prefix, then collect until an end character.
// captureOpen remembers the phase between calls.
size_t consumeCapture(ClientSession& session, std::string_view chunk) {
    const Action& act = current(session);
    size_t used = 0;
    if (!session.captureOpen) {
        size_t past = findAcross(session, act.text, chunk);
        if (past == std::string::npos) {
            return chunk.size();
        }
        session.captureOpen = true;
        session.plan.result->captured.clear();
        used = past;
    }
    std::string& captured = session.plan.result->captured;
    for (; used < chunk.size(); ++used) {
        // until is a set of characters, any of which ends the capture. The end character is
        // consumed but not stored: with until "\r", the chunk "42\rok" captures "42" and returns
        // 3.
        if (act.until.find(chunk[used]) != std::string::npos) {
            finishAction(session);
            return used + 1;
        }
        captured.push_back(chunk[used]);
    }
    return used;
}

size_t consumeEcho(ClientSession& session, std::string_view chunk) {
    size_t at = chunk.find(kEchoByte);
    if (at == std::string_view::npos) {
        return chunk.size();
    }
    int64_t now = nowNanos();
    session.plan.result->rttNanos.push_back(now - session.echoSentAt);
    if (--session.remaining == 0) {
        finishAction(session);
    } else {
        // The clock is read again just before the write, so the bookkeeping of the last round is
        // not part of the next round trip.
        session.echoSentAt = nowNanos();
        writeData(session, std::string(1, kEchoByte));
    }
    return at + 1;
}

// Feeds input to the current action; returns how many bytes it took.
size_t consume(ClientSession& session, std::string_view chunk) {
    const Action& act = current(session);
    switch (act.kind) {
        case ActionKind::awaitText:
        case ActionKind::paste: {
            std::string_view text = act.kind == ActionKind::paste ? kSunk : act.text;
            size_t past = findAcross(session, text, chunk);
            if (past == std::string::npos) {
                return chunk.size();
            }
            finishAction(session);
            return past;
        }
        case ActionKind::capture:
            return consumeCapture(session, chunk);
        case ActionKind::bulk:
        case ActionKind::skip: {
            // Bytes past the count belong to the next action: with 10 remaining and a chunk of 25,
            // 10 are taken and 15 stay.
            size_t take = std::min<uint64_t>(chunk.size(), session.remaining);
            session.remaining -= take;
            if (session.remaining == 0) {
                finishAction(session);
            }
            return take;
        }
        case ActionKind::drain:
            // Input never finishes a drain; runScript does that when the server closes the
            // session.
            session.plan.result->drained += chunk.size();
            return chunk.size();
        case ActionKind::echoRounds:
            return consumeEcho(session, chunk);
        default:
            return 0;  // not taking input now
    }
}

// Runs actions that need no input; stops at one that needs input or a release.
ScriptStep runAhead(ClientSession& session, uint64_t releaseCount) {
    while (!scriptOver(session)) {
        // actionStarted makes sure an action is begun, and its data sent, once only, although this
        // is called again after every chunk and release.
        if (!session.actionStarted && !beginAction(session)) {
            failScript(session, "write failed");
            return ScriptStep::failed;
        }
        if (!doneWithoutInput(session, releaseCount)) {
            ActionKind kind = current(session).kind;
            return kind == ActionKind::stall ? ScriptStep::stalled : ScriptStep::waiting;
        }
        finishAction(session);
    }
    return ScriptStep::finished;
}

bool takesInput(const ClientSession& session) {
    switch (current(session).kind) {
        case ActionKind::hold:
        case ActionKind::stall:
        case ActionKind::send:
        case ActionKind::pause:
        case ActionKind::awaitGate:
        case ActionKind::openGate:
        case ActionKind::vanish:
            return false;
        default:
            return true;
    }
}

// Waits that read on and keep what arrives for the actions after them, so a
// socket with input never stays ready while nobody reads it.
bool keepsInput(const ClientSession& session) {
    ActionKind kind = current(session).kind;
    return kind == ActionKind::pause || kind == ActionKind::awaitGate;
}

// Feeds one chunk through as many actions as it covers; the rest waits in the inbox.
ScriptStep feed(ClientSession& session, std::string_view chunk, uint64_t releaseCount) {
    while (!chunk.empty()) {
        ScriptStep step = runAhead(session, releaseCount);
        if (step == ScriptStep::failed) {
            return step;
        }
        // The finished test must come first, since takesInput looks up the current action and
        // there is none after the last.
        if (step == ScriptStep::finished || !takesInput(session)) {
            session.inbox.append(chunk);
            return step;
        }
        chunk.remove_prefix(consume(session, chunk));
    }
    // The chunk may have completed an action exactly at its end, so a send that follows goes out
    // now and does not wait for more input.
    return runAhead(session, releaseCount);
}

}  // namespace

bool waitsOnTimeOrGate(const ClientSession& session) {
    return !scriptOver(session) && keepsInput(session);
}

bool releasedBy(const ClientSession& session, uint64_t releaseCount) {
    if (scriptOver(session)) {
        return false;
    }
    const Action& act = current(session);
    return (act.kind == ActionKind::hold || act.kind == ActionKind::stall) &&
           releaseCount >= act.count;
}

ScriptStep runScript(ClientSession& session, uint64_t releaseCount) {
    SessionResult& result = *session.plan.result;
    // Sizes both arrays on the first call, before any action writes its times by index; 0 marks an
    // action not reached.
    if (result.actionDoneNanos.size() != session.plan.script.size()) {
        result.actionDoneNanos.assign(session.plan.script.size(), 0);
        result.actionStartNanos.assign(session.plan.script.size(), 0);
    }
    if (!session.inbox.empty()) {
        std::string waiting;
        // The inbox is emptied first because feed appends what it cannot use yet. Feeding the
        // inbox directly would change the string under the view being read, and would repeat
        // bytes.
        waiting.swap(session.inbox);
        ScriptStep step = feed(session, waiting, releaseCount);
        if (step != ScriptStep::waiting) {
            return step;
        }
    }
    ScriptStep step = runAhead(session, releaseCount);
    // In a hold nothing is read, so input stays in the transport until the release.
    if (step != ScriptStep::waiting || (!takesInput(session) && !keepsInput(session))) {
        return step;
    }
    char buffer[65536];
    for (;;) {
        long got = readData(session, buffer, sizeof buffer);
        if (got == 0) {
            return ScriptStep::waiting;
        }
        // The bytes are counted now and not again when they are replayed from the inbox. The time
        // or gate is not tested in this loop; that happens on the next call.
        if (got > 0 && keepsInput(session)) {
            result.bytesRead += static_cast<uint64_t>(got);
            session.inbox.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0) {
            // For a drain, the close by the server is the expected end, so the script goes on. In
            // any other action it is a failure, as is a read error even during a drain.
            if (!scriptOver(session) && current(session).kind == ActionKind::drain && got == -1) {
                finishAction(session);
                return runAhead(session, releaseCount);
            }
            failScript(session, got == -1 ? "closed by the server" : "read error");
            return ScriptStep::failed;
        }
        result.bytesRead += static_cast<uint64_t>(got);
        step = feed(session, std::string_view(buffer, static_cast<size_t>(got)), releaseCount);
        // A wait that takes no input ends the reading here; feed has already put the unused bytes
        // in the inbox.
        if (step != ScriptStep::waiting || !takesInput(session)) {
            return step;
        }
    }
}

}  // namespace halyx::bench
