/*
 * Builds the actions of a script, each a kind with up to two texts and one number, whose meaning
 * depends on the kind: bytes, rounds, milliseconds, a gate, a release or a flag.
 */
#include "driver/session_script.hpp"

#include <utility>

namespace halyx::bench {

Action awaitText(std::string text) {
    return Action{ActionKind::awaitText, std::move(text), {}, 0};
}

// The prefix is matched as a whole, while until is a set of single end characters.
Action capture(std::string prefix, std::string until) {
    return Action{ActionKind::capture, std::move(prefix), std::move(until), 0};
}

Action sendText(std::string text) {
    return Action{ActionKind::send, std::move(text), {}, 0};
}

Action bulk(uint64_t bytes) {
    return Action{ActionKind::bulk, {}, {}, bytes};
}

Action drain() {
    return Action{ActionKind::drain, {}, {}, 0};
}

Action echoRounds(uint64_t rounds) {
    return Action{ActionKind::echoRounds, {}, {}, rounds};
}

// The number is the release count to reach, so hold(1) ends at the first release and hold(2) at
// the second.
Action hold(uint64_t release) {
    return Action{ActionKind::hold, {}, {}, release};
}

Action stall(uint64_t release) {
    return Action{ActionKind::stall, {}, {}, release};
}

Action paste(uint64_t bytes) {
    return Action{ActionKind::paste, {}, {}, bytes};
}

Action skip(uint64_t bytes) {
    return Action{ActionKind::skip, {}, {}, bytes};
}

Action pause(uint64_t millis) {
    return Action{ActionKind::pause, {}, {}, millis};
}

Action openGate(uint64_t gate) {
    return Action{ActionKind::openGate, {}, {}, gate};
}

Action awaitGate(uint64_t gate) {
    return Action{ActionKind::awaitGate, {}, {}, gate};
}

// The runner resets the connection only if the number is exactly 1.
Action vanish(bool reset) {
    return Action{ActionKind::vanish, {}, {}, reset ? 1u : 0u};
}

}  // namespace halyx::bench
