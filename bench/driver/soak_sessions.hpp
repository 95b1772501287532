// The kinds of session the soak mixes, and the scripts they run. Every ordinary
// session types a token of its own ("tok<N>.") and waits for its echo, so each
// session log can be matched to the one session that wrote it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/session_script.hpp"

namespace halyx::bench {

enum class SoakKind {
    plain,             // echo rounds, a pause of up to 8 s, SSH disconnect
    menu,              // escape menu: status report, AYT, NOP, NUL, Break, Interrupt, ], other
    keymap,            // K on, cursor keys translated, K off, a cursor key as typed
    bulk,              // 200 kB of host output, then an echo and the disconnect
    menuDisconnect,    // the menu's X
    watched,           // watched by a monitor; learns its shareable username from the menu
    monitorStays,      // a monitor that sees the watched session end
    monitorLeaves,     // a monitor that leaves with Control-] while the watched one goes on
    killed,            // ended from the console with "k ID"
    hostCloses,        // the TELNET host ends the session (FIN)
    hostResets,        // the TELNET host ends the session with a reset
    vanishFin,         // the client's socket closes under SSH (FIN) while idle
    vanishReset,       // the same with a reset
    vanishInOutput,    // the client vanishes while the host sends without end
    vanishKeyExchange  // the client vanishes in the middle of the key exchange
};
inline constexpr int kSoakKinds = 15;

const char* soakKindName(SoakKind kind);
// Whether a session of this kind gets a session log (ordinary sessions past the
// login; not monitors, not the vanished key exchanges).
bool hasSessionLog(SoakKind kind);

// Actions an ordinary session has done once its token has come back: the ready
// point of a kill and the mark of a session that must have a log.
inline constexpr int kTokenEchoed = 3;

// One session to open: its kind, the user it logs in as, its script and how it
// coordinates with its partner.
struct SoakSession {
    SoakKind kind = SoakKind::plain;
    uint64_t number = 0;  // the session's number in the run, in its token
    std::string user;     // empty: the driver's user
    std::vector<Action> script;
    int startGate = -1;
    bool userFromGate = false;
    EarlyVanish earlyVanish = EarlyVanish::none;
};

// A unit of the mix: one session, or a watched session and its monitor.
enum class SoakUnit {
    plain,
    menu,
    keymap,
    bulk,
    menuDisconnect,
    pairMonitorStays,
    pairMonitorLeaves,
    killed,
    hostCloses,
    hostResets,
    vanishFin,
    vanishReset,
    vanishInOutput,
    vanishKeyExchange
};

// The units of 100 sessions in a fixed order, shuffled with `seed`; with `only`
// (a session kind's name, for trying one kind alone) the units with that kind.
std::vector<SoakUnit> soakCycle(uint64_t seed, const std::string& only = "");
// The sessions of a unit; `first` numbers the first of them.
std::vector<SoakSession> soakSessions(SoakUnit unit, uint64_t first);

}  // namespace halyx::bench
