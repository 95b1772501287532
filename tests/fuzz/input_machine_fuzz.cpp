// Feeds the user's input state machine typed bytes, clock steps and timer
// firings taken from the fuzz input, and checks what reaches host and log.
//
// Input: the first byte's low bit is the session's keymap flag at the start;
// then pairs (operation, value). Operation % 4: 0 and 1 type the byte value,
// 2 moves the clock value milliseconds on and fires the timer, 3 moves the
// clock without firing it (the next byte arrives late). The input ends with
// the end of the user's input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "session_controls/escape_menu.hpp"
#include "session_controls/input_machine.hpp"
#include "session_controls/keymap.hpp"
#include "stats/counters.hpp"

namespace {

using namespace halyx;

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

struct Recorder {
    std::vector<std::string> writes;
    ByteWriter writer() {
        return [this](std::string_view bytes) -> Status {
            writes.emplace_back(bytes);
            return {};
        };
    }
};

struct Harness {
    Recorder host, log, user;
    ByteWriter hostWriter = host.writer();
    ByteWriter logWriter = log.writer();
    ByteWriter userWriter = user.writer();
    ChannelCloser closer = []() -> Status { return {}; };
    bool keymapEnabled = false;
    StatusSnapshotSource snapshot = [] {
        SessionStatusSnapshot status;
        status.shareableUsername = "_fuzzfuzzfuzzfuzzfuzz";
        status.wasMonitored = true;
        status.totalMonitors = 1;
        status.elapsed = std::chrono::milliseconds(1500);
        return status;
    };
    Counter telnetOut{0};
    InputState state;
    InputContext context{hostWriter, hostWriter,    logWriter, userWriter, closer,
                         "f00f00",   keymapEnabled, snapshot,  telnetOut};
    TimePoint now{};
    bool clockMovedWithoutTimer = false;  // a pending deadline may have passed

    // Bytes the sending step wrote (menu actions excluded), and its writes.
    uint64_t sentBytes = 0;
    std::vector<std::string> sentWrites;

    // While the keymap has never been on: what the host must have received.
    bool keymapEverOn = false;
    bool modelMenuMode = false;
    std::vector<std::string> expectedWrites;
};

void checkState(const Harness& h) {
    check(h.host.writes == h.log.writes);
    check(h.telnetOut.load() == h.sentBytes);
    check(trafficOutTotal.load() == h.sentBytes);
    const InputState& state = h.state;
    check(state.escSequence.empty() == !deadline(state).has_value());
    if (!state.escSequence.empty()) {
        check(!state.menuMode);
        check(h.keymapEnabled);
        check(emacsKeymapPrefixes().contains(state.escSequence));
        check(h.clockMovedWithoutTimer || *deadline(state) > h.now);
    }
    if (!h.keymapEverOn) {
        check(h.sentWrites == h.expectedWrites);
        check(!state.menuMode == !h.modelMenuMode);
    }
}

// Runs one operation and notes which host writes came from the sending step.
template <class Operation>
void observe(Harness& h, bool menuSelection, Operation operation) {
    size_t before = h.host.writes.size();
    operation();
    for (size_t i = before; i < h.host.writes.size(); ++i) {
        if (!menuSelection) {
            h.sentBytes += h.host.writes[i].size();
            h.sentWrites.push_back(h.host.writes[i]);
        }
    }
}

void modelByte(Harness& h, char byte) {
    if (h.keymapEverOn) {
        return;
    }
    if (h.modelMenuMode) {
        h.modelMenuMode = false;
    } else if (byte == menuKey) {
        h.modelMenuMode = true;
    } else {
        h.expectedWrites.emplace_back(1, byte);
    }
}

void typeByte(Harness& h, char byte) {
    bool menuSelection = h.state.menuMode;
    observe(h, menuSelection, [&] { onByte(h.state, h.context, byte, h.now); });
    modelByte(h, byte);
    if (h.keymapEnabled) {
        h.keymapEverOn = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    resetCountersForTest();
    Harness h;
    h.keymapEnabled = (data[0] & 1) != 0;
    h.keymapEverOn = h.keymapEnabled;
    for (size_t i = 1; i + 1 < size; i += 2) {
        uint8_t operation = data[i];
        uint8_t value = data[i + 1];
        h.clockMovedWithoutTimer = operation % 4 == 3;
        switch (operation % 4) {
            case 0:
            case 1:
                typeByte(h, static_cast<char>(value));
                break;
            case 2:
                h.now += std::chrono::milliseconds(value);
                observe(h, false, [&] { onTimer(h.state, h.context, h.now); });
                break;
            default:
                h.now += std::chrono::milliseconds(value);
                break;
        }
        checkState(h);
    }
    observe(h, false, [&] { onEnd(h.state, h.context); });
    check(h.state.escSequence.empty() && !deadline(h.state));
    checkState(h);
    return 0;
}
