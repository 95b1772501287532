// What one load session does once it is connected: a short script of actions, and
// the record of how it went.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halyx::bench {

enum class ActionKind {
    awaitText,   // read until `text` has arrived
    capture,     // read until `text`, then keep what follows up to `until`
    send,        // write `text`
    bulk,        // ask the host for `count` bytes and read them all
    drain,       // read and count everything until the peer closes
    echoRounds,  // `count` times: write one byte, wait for its echo, keep the time
    hold,        // wait until the driver's release count reaches `count`
    stall,       // stop reading the socket at all until the release count reaches `count`
    paste,       // write `count` bytes to the host as fast as the transport takes them,
                 // done when the host says it has them all
    skip,        // read and drop `count` bytes
    pause,       // wait `count` milliseconds (input meanwhile is kept for later)
    openGate,    // open gate `count` of the session's gates, with what `capture` kept
    awaitGate,   // wait until gate `count` is open (input meanwhile is kept for later)
    vanish,      // close the socket under the SSH session, no SSH message sent: a FIN,
                 // or a reset when `count` is 1; the session ends there
};

struct Action {
    ActionKind kind = ActionKind::send;
    std::string text;
    std::string until;
    uint64_t count = 0;
};

Action awaitText(std::string text);
Action capture(std::string prefix, std::string until);
Action sendText(std::string text);
Action bulk(uint64_t bytes);
Action drain();
Action echoRounds(uint64_t rounds);
Action hold(uint64_t release);
Action stall(uint64_t release);
Action paste(uint64_t bytes);
Action skip(uint64_t bytes);
Action pause(uint64_t millis);
Action openGate(uint64_t gate);
Action awaitGate(uint64_t gate);
Action vanish(bool reset);

// Gates let two sessions of one plan wait for each other (a monitor for the
// session it watches, for one). A gate is opened once; its text, written before
// it opens, may name the user a later session logs in as.
struct Gate {
    std::atomic<bool> open{false};
    std::string text;
};
struct GateSet {
    std::array<Gate, 4> gates;
};
// How the session went; written by its worker thread, read by the driver once
// `progress` (release order) says the action in question is done.
struct SessionResult {
    int64_t startNanos = 0;                 // TCP connect started
    std::vector<int64_t> actionStartNanos;  // per action: when it began
    std::vector<int64_t> actionDoneNanos;   // per action: when it was done
    std::vector<int64_t> rttNanos;          // echo round trips
    uint64_t bytesRead = 0;                 // data bytes read in all
    uint64_t drained = 0;                   // bytes read by drain
    std::string captured;
    std::string cipher;                 // the negotiated cipher, once known
    std::string error;                  // why it failed, empty when it did not
    std::atomic<int> progress{0};       // actions done
    std::atomic<bool> finished{false};  // closed, with or without an error
    std::atomic<bool> failed{false};
};

enum class Transport { ssh, tcp };

// Where the connection is abandoned before its script begins.
enum class EarlyVanish { none, keyExchangeFin, keyExchangeReset };

struct SessionPlan {
    Transport transport = Transport::ssh;
    std::string source;  // local address to connect from; empty for any
    std::string address;
    int port = 0;
    std::string user;
    std::string password;  // used when the worker has no key
    std::vector<Action> script;
    SessionResult* result = nullptr;
    std::shared_ptr<GateSet> gates;  // shared with the sessions it coordinates with
    int startGate = -1;              // the session opens only once this gate is open
    bool userFromGate = false;       // and logs in as the gate's text
    EarlyVanish earlyVanish = EarlyVanish::none;
    double timeoutSeconds = 0;  // the session fails when not done by then (0: no bound)
};

}  // namespace halyx::bench
