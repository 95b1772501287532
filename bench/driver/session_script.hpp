// What one load session does once it is connected: a short script of actions, and
// the record of how it went.
#pragma once

#include <atomic>
#include <cstdint>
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

struct SessionPlan {
    Transport transport = Transport::ssh;
    std::string source;  // local address to connect from; empty for any
    std::string address;
    int port = 0;
    std::string user;
    std::string password;  // used when the worker has no key
    std::vector<Action> script;
    SessionResult* result = nullptr;
};

}  // namespace halyx::bench
