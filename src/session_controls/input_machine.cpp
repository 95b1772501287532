/*
 * Decides for each input byte whether it selects from the menu, opens it, belongs to a keymap
 * sequence or goes straight to the host. InputState carries the decision between calls, and a menu
 * selection and a pending sequence never wait at the same time. The user's bytes reach the host
 * through one function that also counts and logs them, while menu commands take the separate
 * menuHost writer and aren't counted.
 */
#include "session_controls/input_machine.hpp"

#include <string_view>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "session_controls/keymap.hpp"

namespace halyx {
namespace {

void logSessionFailure(std::string_view what, const InputContext& context, const Error& error) {
    std::string text(warnPrefix());
    text.append(what);
    text += " for ";
    text += context.sessionId;
    text += ": ";
    text += error.message;
    logText(text);
}

// Bytes for the host in one write, counted as sent only when the write took
// them, then the same bytes to the session log.
void sendToHost(const InputContext& context, std::string_view bytes) {
    uint64_t sent = 0;
    Status written = context.host(bytes);
    if (written) {
        sent = bytes.size();
    } else {
        logSessionFailure("Error writing to remote", context, written.error());
    }
    // After a failed write sent is still 0, so both adds change nothing. Relaxed order keeps each
    // add atomic without ordering other memory around it.
    context.telnetOut.fetch_add(sent, std::memory_order_relaxed);
    trafficOutTotal.fetch_add(sent, std::memory_order_relaxed);
    Status logged = context.log(bytes);
    if (!logged) {
        logSessionFailure("Error writing to log", context, logged.error());
    }
}

// Text and deadline go together: a deadline left behind would have deadline() ask for a timer with
// nothing to send.
void clearSequence(InputState& state) {
    state.escSequence.clear();
    state.escDeadline.reset();
}

void flushSequence(InputState& state, const InputContext& context) {
    if (state.escSequence.empty()) {
        return;
    }
    std::string pending = std::move(state.escSequence);
    // A moved-from string has unspecified contents, so it has to be cleared before the state can
    // count as empty.
    clearSequence(state);
    sendToHost(context, pending);
}

bool deadlinePassed(const InputState& state, TimePoint now) {
    return state.escDeadline && now >= *state.escDeadline;
}

// The result only refers to the writers and flag inside context, so it must not outlive it. The
// menu's host is menuHost, not host.
MenuContext menuContextOf(const InputContext& context) {
    return MenuContext{context.menuHost,     context.log,           context.user,
                       context.closeChannel, context.keymapEnabled, context.statusSnapshot};
}

void startSequence(InputState& state, char byte, TimePoint now) {
    state.escSequence.assign(1, byte);
    state.escDeadline = now + keymapByteTimeout;
}

// With the keymap on, ESC [ A runs as follows: ESC [ is a known prefix and waits another 50 ms,
// then A completes a row and 0x10 is sent. ESC x is neither row nor prefix, so both bytes go out
// at once, unchanged. Rows are tried before prefixes, so a row that began a longer row would keep
// the longer one from matching.
void extendSequence(InputState& state, const InputContext& context, char byte, TimePoint now) {
    state.escDeadline.reset();
    state.escSequence += byte;
    if (context.keymapEnabled) {
        const Keymap& keymap = emacsKeymap();
        auto row = keymap.find(state.escSequence);
        if (row != keymap.end()) {
            clearSequence(state);
            sendToHost(context, row->second);
            return;
        }
        if (emacsKeymapPrefixes().contains(state.escSequence)) {
            state.escDeadline = now + keymapByteTimeout;
            return;
        }
    }
    flushSequence(state, context);
}

}  // namespace

void onByte(InputState& state, const InputContext& context, char byte, TimePoint now) {
    // Must precede the new byte's handling: with ESC at 0 ms and [ at 60 ms, ESC goes out alone
    // and [ follows as a plain byte.
    if (deadlinePassed(state, now)) {
        flushSequence(state, context);
    }
    // Tested before menuKey, so whatever byte follows the menu is taken as its selection, and one
    // opening allows one selection.
    if (state.menuMode) {
        state.menuMode = false;
        handleMenuSelection(byte, menuContextOf(context));
        return;
    }
    if (byte == menuKey) {
        showMenu(context.user);
        state.menuMode = true;
        clearSequence(state);  // a pending sequence is dropped, never sent
        return;
    }
    // Tested before escapeByte, so a second ESC joins the pending one; the pair matches nothing
    // and both are sent.
    if (!state.escSequence.empty()) {
        extendSequence(state, context, byte, now);
        return;
    }
    if (byte == escapeByte && context.keymapEnabled) {
        startSequence(state, byte, now);
        return;
    }
    sendToHost(context, std::string_view(&byte, 1));
}

size_t plainPrefixLength(const InputState& state, const InputContext& context,
                         std::string_view bytes) {
    if (state.menuMode || !state.escSequence.empty()) {
        return 0;
    }
    // For the bytes a b ESC [ A the result is 2 with the keymap on and 5 with it off.
    size_t length = 0;
    while (length < bytes.size() && bytes[length] != menuKey &&
           !(bytes[length] == escapeByte && context.keymapEnabled)) {
        ++length;
    }
    return length;
}

void onPlainBytes(const InputContext& context, std::string_view bytes) {
    if (!bytes.empty()) {
        sendToHost(context, bytes);
    }
}

void onTimer(InputState& state, const InputContext& context, TimePoint now) {
    if (deadlinePassed(state, now)) {
        flushSequence(state, context);
    }
}

void onEnd(InputState& state, const InputContext& context) {
    flushSequence(state, context);
}

void onBreak(InputState& state, const InputContext& context) {
    flushSequence(state, context);
    sendBreak(menuContextOf(context));
}

std::optional<TimePoint> deadline(const InputState& state) {
    return state.escDeadline;
}

}  // namespace halyx
