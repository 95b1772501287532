// The soak: a steady stream of sessions of every kind (soak_sessions.hpp) for a
// fixed time, monitors, menu and keymap use, kills from the console, host ends and
// clients that vanish mixed in; figures by kind and the errors by kind. The tokens
// of the sessions that must have a session log go to a file for the log check.
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "common/clock.hpp"
#include "driver/gateway_console.hpp"
#include "driver/scenarios.hpp"
#include "driver/soak_sessions.hpp"

namespace halyx::bench {

namespace {

// The result is the one submit returned for the session. It is not owned here, and runSoak reads
// it until figuresOf has returned.
struct Submitted {
    SoakKind kind;
    uint64_t number;
    SessionResult* result;
};

// An error text with its numbers taken out, so that errors of one kind count together.
std::string errorKind(const std::string& error) {
    std::string kind;
    for (char c : error) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // A run of digits gives one '#', so "read 1200 of 4096" and "read 7 of 15" both count
            // under "read # of #".
            if (kind.empty() || kind.back() != '#') {
                kind += '#';
            }
        } else if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            kind += '\'';  // the text becomes a JSON key as it is
        } else {
            kind += c;
        }
    }
    // The cut keeps a long message from making an equally long JSON key; texts that differ only
    // after 100 characters count as one kind.
    return kind.substr(0, 100);
}

// Turns one soak session into a plan. An empty user keeps the one sshPlan chose. The gate set is
// shared with the other sessions of the same unit, which is how one of them can wait for another
// or use a text it captured.
SessionPlan planFor(const DriverConfig& config, const SoakSession& session, size_t index,
                    const std::shared_ptr<GateSet>& gates, double timeout) {
    SessionPlan plan = sshPlan(config, index, session.script);
    if (!session.user.empty()) {
        plan.user = session.user;
    }
    plan.gates = gates;
    plan.startGate = session.startGate;
    plan.userFromGate = session.userFromGate;
    plan.earlyVanish = session.earlyVanish;
    plan.timeoutSeconds = timeout;
    return plan;
}

// The acquire load is for results that worker threads are still writing. The final wait compares
// this count with the number of sessions submitted.
size_t finishedCount(const std::vector<Submitted>& sessions) {
    return static_cast<size_t>(std::count_if(sessions.begin(), sessions.end(), [](const auto& s) {
        return s.result->finished.load(std::memory_order_acquire);
    }));
}

void progressLine(const std::vector<Submitted>& sessions, int64_t begin) {
    size_t failed = static_cast<size_t>(std::count_if(
        sessions.begin(), sessions.end(), [](const auto& s) { return s.result->failed.load(); }));
    fprintf(stderr, "soak: %.0f s, %zu sessions started, %zu done, %zu failed\n",
            nanosToSeconds(nowNanos() - begin), sessions.size(), finishedCount(sessions), failed);
}

// Runs after the engine has stopped, so the flags no longer change. A file that cannot be opened
// is reported on stderr only, and the run still returns its figures.
void writeTokens(const std::string& path, const std::vector<Submitted>& sessions) {
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr) {
        fprintf(stderr, "soak: cannot write %s\n", path.c_str());
        return;
    }
    // number kind echoed failed: an echoed token must be in exactly one log.
    for (const Submitted& s : sessions) {
        // The third column is 1 once the session's progress reached kTokenEchoed, even if it
        // failed later. "17 <kind> 1 1" is therefore a session that echoed its token and then
        // failed.
        if (hasSessionLog(s.kind)) {
            fprintf(out, "%llu %s %d %d\n", static_cast<unsigned long long>(s.number),
                    soakKindName(s.kind), s.result->progress.load() >= kTokenEchoed ? 1 : 0,
                    s.result->failed.load() ? 1 : 0);
        }
    }
    fclose(out);
}

// Call this after stopEngine: it reads the error texts and time arrays, which are plain fields
// without locks. Failed and unfinished are counted independently, so the two figures may overlap.
JsonObject figuresOf(const std::vector<Submitted>& sessions, double seconds,
                     const KillFigures& kills) {
    struct KindCount {
        uint64_t sessions = 0, failed = 0;
        std::vector<int64_t> setups;
    };
    // Ordered maps put the kinds and errors in the same sorted order in every run, which makes two
    // results easy to compare.
    std::map<std::string, KindCount> byKind;
    std::map<std::string, uint64_t> errors;
    std::vector<int64_t> setups;
    uint64_t failed = 0, unfinished = 0, killsSeen = 0, monitorsSawCopy = 0;
    for (const Submitted& s : sessions) {
        const SessionResult& r = *s.result;
        KindCount& count = byKind[soakKindName(s.kind)];
        ++count.sessions;
        if (!r.finished.load()) {
            ++unfinished;
        }
        // A failed session counts in its kind and under its error text, then leaves the loop, so
        // it adds nothing to the latencies, the kills seen or the monitors that saw a copy.
        if (r.failed.load()) {
            ++count.failed;
            ++failed;
            ++errors[std::string(soakKindName(s.kind)) + ": " + errorKind(r.error)];
            continue;
        }
        // These kinds are left out of the set-up latency, both overall and in their own entry.
        bool ordinary = s.kind != SoakKind::monitorStays && s.kind != SoakKind::monitorLeaves &&
                        s.kind != SoakKind::vanishKeyExchange;
        // The array is empty until the script first runs and holds 0 for an action that has not
        // finished, so both cases are passed over. The latency runs from the session's start to
        // the end of its first action.
        if (ordinary && !r.actionDoneNanos.empty() && r.actionDoneNanos[0] > 0) {
            setups.push_back(r.actionDoneNanos[0] - r.startNanos);
            count.setups.push_back(r.actionDoneNanos[0] - r.startNanos);
        }
        // Sessions of these kinds have no separate flag for what they saw: not having failed is
        // what counts them here.
        killsSeen += s.kind == SoakKind::killed ? 1 : 0;
        monitorsSawCopy +=
            s.kind == SoakKind::monitorStays || s.kind == SoakKind::monitorLeaves ? 1 : 0;
    }
    JsonObject out;
    addNumber(out, "sessions", static_cast<double>(sessions.size()));
    addNumber(out, "failed", static_cast<double>(failed));
    addNumber(out, "unfinished", static_cast<double>(unfinished));
    addNumber(out, "seconds", seconds);
    addNumber(out, "sessions_per_second",
              seconds > 0 ? static_cast<double>(sessions.size()) / seconds : 0);
    addPercentiles(out, "setup_latency", percentilesMillis(setups));
    JsonObject kinds;
    for (const auto& [name, count] : byKind) {
        JsonObject one;
        addNumber(one, "sessions", static_cast<double>(count.sessions));
        addNumber(one, "failed", static_cast<double>(count.failed));
        // A kind without samples, such as the monitors, gets no setup_latency entry at all.
        if (!count.setups.empty()) {
            addPercentiles(one, "setup_latency", percentilesMillis(count.setups));
        }
        addObject(kinds, name, one);
    }
    addObject(out, "kinds", kinds);
    JsonObject errorCounts;
    for (const auto& [text, count] : errors) {
        addNumber(errorCounts, text, static_cast<double>(count));
    }
    addObject(out, "errors", errorCounts);
    JsonObject killFigures;
    addNumber(killFigures, "requested", static_cast<double>(kills.requested));
    addNumber(killFigures, "sent", static_cast<double>(kills.sent));
    addNumber(killFigures, "terminated_seen", static_cast<double>(killsSeen));
    addNumber(killFigures, "not_found", static_cast<double>(kills.notFound));
    addNumber(killFigures, "ended_before_kill", static_cast<double>(kills.gone));
    addNumber(killFigures, "lists_asked", static_cast<double>(kills.lists));
    addObject(out, "kills", killFigures);
    addNumber(out, "monitors_saw_copy", static_cast<double>(monitorsSawCopy));
    return out;
}

}  // namespace

// Submits sessions at an even pace, waits for them to end and then sums them up. The console is
// opened before the engine starts, so a bad console path returns before any session work begins.
Result<JsonObject> runSoak(const DriverConfig& config, const SoakParams& params) {
    auto console = openConsole(params.consoleInput, params.consoleOutput);
    if (!console) {
        return console.error();
    }
    ConsoleKiller killer(std::move(console.value()));
    Engine engine;
    auto started = startFor(engine, config);
    if (!started) {
        return started.error();
    }
    const std::vector<SoakUnit> cycle = soakCycle(params.seed, params.only);
    if (cycle.empty()) {
        // The engine is already running here, so it has to be stopped before the error return.
        stopEngine(engine);
        return makeError("no session kind named " + params.only);
    }
    std::vector<Submitted> sessions;
    sessions.reserve(static_cast<size_t>(params.sessions) + 1);
    // The time between two sessions: the defaults give 1200 / 100000 = 0.012 s.
    const double perSession = params.seconds / params.sessions;
    int64_t begin = nowNanos();
    int64_t lastProgress = begin;
    size_t unitIndex = 0;
    while (sessions.size() < static_cast<size_t>(params.sessions)) {
        double elapsed = nanosToSeconds(nowNanos() - begin);
        // Submits everything that is due by now, which makes up for the sleep and for slow rounds.
        // With 0.012 s per session and 0.03 s elapsed, sessions 0, 1 and 2 are due (0, 0.012 and
        // 0.024 s). A unit is submitted whole, so the total can end above params.sessions.
        while (sessions.size() < static_cast<size_t>(params.sessions) &&
               static_cast<double>(sessions.size()) * perSession <= elapsed) {
            SoakUnit unit = cycle[unitIndex % cycle.size()];
            // The worker is chosen by unit and not by session, so all sessions of a unit are given
            // the same one.
            int worker = static_cast<int>(unitIndex % static_cast<size_t>(config.threads));
            ++unitIndex;
            // Each unit gets its own gates, so equal gate numbers in two units do not meet. The
            // plans share ownership, which keeps the set alive after this round of the loop.
            auto gates = std::make_shared<GateSet>();
            for (const SoakSession& session : soakSessions(unit, sessions.size())) {
                SessionResult& result = submit(
                    engine, planFor(config, session, sessions.size(), gates, params.sessionTimeout),
                    worker);
                sessions.push_back({session.kind, session.number, &result});
                if (session.kind == SoakKind::killed) {
                    // The killer is given the same progress mark that writeTokens tests, together
                    // with the result in which that progress shows.
                    killer.kill(session.user, &result, kTokenEchoed);
                }
            }
        }
        if (nowNanos() - lastProgress >= 30000000000) {
            lastProgress = nowNanos();
            progressLine(sessions, begin);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int64_t submittedAt = nowNanos();
    // The wait is bounded: sessions still open after the session timeout plus 30 s are reported as
    // unfinished and do not block the run.
    waitFor([&] { return finishedCount(sessions) == sessions.size(); }, params.sessionTimeout + 30);
    // Taken before the engine and the killer stop, so their shutdown does not lower the sessions
    // per second.
    int64_t end = nowNanos();
    stopEngine(engine);
    killer.stop();
    progressLine(sessions, begin);
    if (!params.tokensPath.empty()) {
        writeTokens(params.tokensPath, sessions);
    }
    // These seconds include the wait for the last sessions; submit_seconds below covers the
    // submitting alone.
    JsonObject out = figuresOf(sessions, nanosToSeconds(end - begin), killer.figures());
    addNumber(out, "submit_seconds", nanosToSeconds(submittedAt - begin));
    addNumber(out, "sources", static_cast<double>(config.sources.size()));
    return out;
}

}  // namespace halyx::bench
