/*
 * Builds the scripts of the soak's sessions and decides in what mix they run. soakCycle gives a
 * shuffled list of units, and soakSessions turns a unit and a number into one session or a watched
 * and monitor pair. Scripts that log in as ordinary sessions start with opening(), and the rest of
 * each script is appended to it. The number goes into the typed token and also varies pauses and
 * the way some sessions vanish, so a number always gives the same script. A pair takes two
 * numbers, `first` and `first` + 1, and meets through gates 0 to 3.
 */
#include "driver/soak_sessions.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include "common/host_protocol.hpp"

namespace halyx::bench {

namespace {

const std::string kBackToHost = "[BACK TO HOST]\r\n";
constexpr char kMenuKey = '\x1d';  // Control-]

// The closing dot keeps one number from matching inside another: "tok1." is not found in "tok12.".
std::string token(uint64_t number) {
    return "tok" + std::to_string(number) + ".";
}

std::string hostCommand(const std::string& command) {
    return std::string(1, kCommandByte) + command + "\n";
}

// Greeting, then the session's token typed and echoed: kTokenEchoed actions.
std::vector<Action> opening(uint64_t number) {
    // kTokenEchoed counts these three actions, so adding or removing one here means changing that
    // constant as well.
    return {awaitText(std::string(kGreeting)), sendText(token(number)), awaitText(token(number))};
}

// A menu key and what the user must see for it, up to the back-to-host line.
void menuKey(std::vector<Action>& script, char key, std::string confirmation) {
    // The menu key is made a string first, since adding two chars would give an integer instead of
    // a two-character text.
    script.push_back(sendText(std::string(1, kMenuKey) + key));
    if (!confirmation.empty()) {
        script.push_back(awaitText(std::move(confirmation)));
    }
    script.push_back(awaitText(kBackToHost));
}

void append(std::vector<Action>& script, std::vector<Action> more) {
    script.insert(script.end(), more.begin(), more.end());
}

// Each key's confirmation is awaited before the next key is typed, so the replies come one at a
// time and in a known order. 'z' has no confirmation of its own and is only checked for the
// back-to-host line. The echo round at the end shows that typed bytes still reach the host after
// all the menus.
std::vector<Action> menuScript(uint64_t number) {
    auto script = opening(number);
    menuKey(script, 's', ">> LNK - link time: ");
    menuKey(script, 'a', ">> Sent AYT\r\n");
    menuKey(script, 'N', ">> Sent NOP\r\n");
    menuKey(script, '0', ">> Sent NUL\r\n");
    menuKey(script, 'b', ">> Sent BREAK\r\n");
    menuKey(script, 'I', ">> Sent Interrupt\r\n");
    menuKey(script, ']', ">> Sent Ctrl-]\r\n");
    menuKey(script, 'z', "");
    script.push_back(echoRounds(1));
    return script;
}

// Each cursor key typed with the keymap on reaches the host (and comes back as
// its echo) as its Emacs key; after the second K it goes as typed.
std::vector<Action> keymapScript(uint64_t number) {
    auto script = opening(number);
    menuKey(script, 'k', ">> Emacs keymap ENABLED\r\n");
    // Each pair is what is typed and what must come back. The last text is split in two because a
    // hex escape takes every hex digit after it: "\x1bf" would be read as one escape, while
    // "\x1bv" needs no split, as v is no hex digit.
    const std::pair<const char*, const char*> keys[] = {{"\x1b[A", "\x10"},
                                                        {"\x1b[B", "\x0e"},
                                                        {"\x1b[C", "\x06"},
                                                        {"\x1b[5~", "\x1bv"},
                                                        {"\x1b[1~", "\x01"},
                                                        {"\x1b[1;5C",
                                                         "\x1b"
                                                         "f"}};
    for (const auto& [typed, sent] : keys) {
        script.push_back(sendText(typed));
        script.push_back(awaitText(sent));
    }
    // The status report is asked for between k and K, because the awaited ending appears while the
    // keymap is on.
    menuKey(script, 's', " (Emacs keymap enabled)\r\n");
    menuKey(script, 'K', ">> Emacs keymap DISABLED\r\n");
    script.push_back(sendText("\x1b[A"));
    script.push_back(awaitText("\x1b[A"));
    return script;
}

// The watched session: learns its shareable username, opens gate 0 with it, waits
// for its monitor (gate 1), types a mark the monitor must see and waits until the
// monitor has seen it (gate 2).
std::vector<Action> watchedScript(uint64_t number, bool monitorLeaves) {
    auto script = opening(number);
    std::string mark = "mark" + std::to_string(number) + ".";
    // The order matters. The capture comes before gate 0 opens, since the gate hands the kept name
    // to the monitor. The mark is typed only after gate 1, or it could pass before the monitor is
    // there to see it. Gate 2 keeps this session alive until the monitor has read it. The menu key
    // is typed without menuKey() because the capture sits between the key and the back-to-host
    // line.
    append(script, {sendText(std::string(1, kMenuKey) + "s"), capture(">> LNK - Username '", "'"),
                    awaitText(kBackToHost), openGate(0), awaitGate(1), sendText(mark),
                    awaitText(mark), awaitGate(2)});
    if (monitorLeaves) {
        // Gate 3: the monitor has left; the session goes on and remembers it.
        script.push_back(awaitGate(3));
        // Asked only after gate 3, when the one viewing is over.
        menuKey(script, 's', ">> MON - Shared session has been viewed 1 time; ");
        script.push_back(echoRounds(2));
    }
    return script;
}

// Takes the watched session's number, not the monitor's own: in a pair starting at 10 the monitor
// is number 11 but waits for "mark10.". It types no token. Its script has no step for gate 0,
// because that gate is its start gate.
std::vector<Action> monitorScript(uint64_t watchedNumber, bool leaves) {
    std::string mark = "mark" + std::to_string(watchedNumber) + ".";
    std::vector<Action> script{awaitText("Send Control-] to disconnect.\r\n"), openGate(1),
                               awaitText(mark), openGate(2)};
    if (leaves) {
        // The menu key alone ends the monitoring. Gate 3 opens after drain, so the watched session
        // goes on only once this connection has been closed by the peer.
        append(script, {sendText(std::string(1, kMenuKey)), drain(), openGate(3)});
    } else {
        append(script, {awaitText("MONITORING SESSION CLOSED (monitored for "), drain()});
    }
    return script;
}

// The farewell is awaited only for the orderly end, since a reset can discard data still on its
// way. Both endings then expect the same closing report before the connection closes.
std::vector<Action> hostEndScript(uint64_t number, bool reset) {
    auto script = opening(number);
    script.push_back(sendText(hostCommand(reset ? "R" : "X")));
    if (!reset) {
        script.push_back(awaitText(std::string(kBye)));
    }
    append(script,
           {awaitText("CONNECTION CLOSED (link time "), awaitText(">> NVT - in: "), drain()});
    return script;
}

// Leaves user, gate and early-vanish fields at their defaults; the callers that need others set
// them on the returned session.
SoakSession single(SoakKind kind, uint64_t number, std::vector<Action> script) {
    SoakSession session;
    session.kind = kind;
    session.number = number;
    session.script = std::move(script);
    return session;
}

}  // namespace

// soakCycle compares its `only` argument with these names, so changing one changes what a caller
// must pass to select that kind.
const char* soakKindName(SoakKind kind) {
    switch (kind) {
        case SoakKind::plain:
            return "plain";
        case SoakKind::menu:
            return "menu";
        case SoakKind::keymap:
            return "keymap";
        case SoakKind::bulk:
            return "bulk";
        case SoakKind::menuDisconnect:
            return "menu_disconnect";
        case SoakKind::watched:
            return "watched";
        case SoakKind::monitorStays:
            return "monitor_stays";
        case SoakKind::monitorLeaves:
            return "monitor_leaves";
        case SoakKind::killed:
            return "killed";
        case SoakKind::hostCloses:
            return "host_closes";
        case SoakKind::hostResets:
            return "host_resets";
        case SoakKind::vanishFin:
            return "vanish_fin";
        case SoakKind::vanishReset:
            return "vanish_reset";
        case SoakKind::vanishInOutput:
            return "vanish_in_output";
        case SoakKind::vanishKeyExchange:
            return "vanish_key_exchange";
    }
    return "?";
}

// Lists the exceptions, so a newly added kind counts as having a log unless it is named here.
bool hasSessionLog(SoakKind kind) {
    return kind != SoakKind::monitorStays && kind != SoakKind::monitorLeaves &&
           kind != SoakKind::vanishKeyExchange;
}

std::vector<SoakUnit> soakCycle(uint64_t seed, const std::string& only) {
    // The counts are of units, not sessions: they add up to 92, and the eight pairs bring a second
    // session each, which makes 100.
    const std::pair<SoakUnit, int> mix[] = {{SoakUnit::plain, 24},
                                            {SoakUnit::menu, 12},
                                            {SoakUnit::keymap, 10},
                                            {SoakUnit::bulk, 4},
                                            {SoakUnit::menuDisconnect, 5},
                                            {SoakUnit::pairMonitorStays, 4},
                                            {SoakUnit::pairMonitorLeaves, 4},
                                            {SoakUnit::killed, 5},
                                            {SoakUnit::hostCloses, 6},
                                            {SoakUnit::hostResets, 3},
                                            {SoakUnit::vanishFin, 4},
                                            {SoakUnit::vanishReset, 4},
                                            {SoakUnit::vanishInOutput, 4},
                                            {SoakUnit::vanishKeyExchange, 3}};
    std::vector<SoakUnit> cycle;
    for (const auto& [unit, count] : mix) {
        bool wanted = only.empty();
        // Builds the unit's sessions with number 0 just to read their kinds. "watched" therefore
        // selects both pair units, eight in all, while "monitor_stays" selects four. A name that
        // matches no kind leaves the cycle empty.
        for (const SoakSession& session : soakSessions(unit, 0)) {
            wanted = wanted || only == soakKindName(session.kind);
        }
        if (wanted) {
            cycle.insert(cycle.end(), static_cast<size_t>(count), unit);
        }
    }
    // The same seed repeats the order with the same standard library; how std::shuffle uses the
    // random numbers is left to the library.
    std::mt19937_64 random(seed);
    std::shuffle(cycle.begin(), cycle.end(), random);
    return cycle;
}

std::vector<SoakSession> soakSessions(SoakUnit unit, uint64_t first) {
    uint64_t n = first;
    switch (unit) {
        case SoakUnit::plain: {
            auto script = opening(n);
            // Spreads the ends over 0 to 7999 ms: number 1 pauses 7919 ms, number 2 7838 ms and
            // number 3 7757 ms.
            append(script, {echoRounds(3), pause(n * 7919 % 8000)});
            return {single(SoakKind::plain, n, std::move(script))};
        }
        case SoakUnit::menu:
            return {single(SoakKind::menu, n, menuScript(n))};
        case SoakUnit::keymap:
            return {single(SoakKind::keymap, n, keymapScript(n))};
        case SoakUnit::bulk: {
            auto script = opening(n);
            append(script, {bulk(200000), echoRounds(1)});
            return {single(SoakKind::bulk, n, std::move(script))};
        }
        case SoakUnit::menuDisconnect: {
            auto script = opening(n);
            // Not a menuKey() call, because after this key the session ends instead of going back
            // to the host.
            append(script, {sendText(std::string(1, kMenuKey) + "x"),
                            awaitText(">> DISCONNECTING...\r\n"), drain()});
            return {single(SoakKind::menuDisconnect, n, std::move(script))};
        }
        case SoakUnit::pairMonitorStays:
        case SoakUnit::pairMonitorLeaves: {
            bool leaves = unit == SoakUnit::pairMonitorLeaves;
            SoakSession watched = single(SoakKind::watched, n, watchedScript(n, leaves));
            SoakSession monitor = single(leaves ? SoakKind::monitorLeaves : SoakKind::monitorStays,
                                         n + 1, monitorScript(n, leaves));
            // The monitor cannot connect earlier: the name it logs in as exists only once the
            // watched session has opened gate 0.
            monitor.startGate = 0;
            monitor.userFromGate = true;
            return {std::move(watched), std::move(monitor)};
        }
        case SoakUnit::killed: {
            auto script = opening(n);
            // Nothing in this script asks for the end; after its opening it just waits for the
            // termination notice. Each such session has a user of its own, "kill42" for number 42.
            append(script, {awaitText("CONNECTION TERMINATED"), drain()});
            SoakSession session = single(SoakKind::killed, n, std::move(script));
            session.user = "kill" + std::to_string(n);
            return {std::move(session)};
        }
        case SoakUnit::hostCloses:
            return {single(SoakKind::hostCloses, n, hostEndScript(n, false))};
        case SoakUnit::hostResets:
            return {single(SoakKind::hostResets, n, hostEndScript(n, true))};
        case SoakUnit::vanishFin:
        case SoakUnit::vanishReset: {
            bool reset = unit == SoakUnit::vanishReset;
            auto script = opening(n);
            // The idle time stays below 2 seconds: 729 ms for number 1, 1458 ms for number 2 and
            // 187 ms for number 3.
            append(script, {pause(n * 104729 % 2000), vanish(reset)});
            return {
                single(reset ? SoakKind::vanishReset : SoakKind::vanishFin, n, std::move(script))};
        }
        case SoakUnit::vanishInOutput: {
            auto script = opening(n);
            // Reading 100000 bytes first makes sure the output is flowing when the socket goes.
            // Odd numbers end with a reset, even ones with a FIN.
            append(script, {sendText(hostCommand("B0")), skip(100000), vanish(n % 2 == 1)});
            return {single(SoakKind::vanishInOutput, n, std::move(script))};
        }
        case SoakUnit::vanishKeyExchange: {
            // The script is empty because the connection is given up before a script would begin.
            SoakSession session = single(SoakKind::vanishKeyExchange, n, {});
            session.earlyVanish =
                n % 2 == 1 ? EarlyVanish::keyExchangeReset : EarlyVanish::keyExchangeFin;
            return {std::move(session)};
        }
    }
    return {};
}

}  // namespace halyx::bench
