#include "session_controls/keymap.hpp"

namespace halyx {
namespace {

// ESC and a key: how a terminal sends Meta with that key.
std::string meta(char key) {
    return std::string{escapeByte, key};
}

Keymap buildEmacsKeymap() {
    return Keymap{
        {"\x1b[1;5A", meta('[')},  // Control-Up
        {"\x1b[1;5B", meta(']')},  // Control-Down
        {"\x1b[1;5C", meta('f')},  // Control-Right
        {"\x1b[1;5D", meta('b')},  // Control-Left
        {"\x1b[1~", "\x01"},       // Home: Control-A
        {"\x1b[3~", "\x04"},       // Delete: Control-D
        {"\x1b[4~", "\x05"},       // End: Control-E
        {"\x1b[5~", meta('v')},    // Page Up
        {"\x1b[6~", "\x16"},       // Page Down: Control-V
        {"\x1b[A", "\x10"},        // Up: Control-P
        {"\x1b[B", "\x0e"},        // Down: Control-N
        {"\x1b[C", "\x06"},        // Right: Control-F
        {"\x1b[D", "\x02"},        // Left: Control-B
    };
}

KeymapPrefixes buildPrefixes(const Keymap& keymap) {
    KeymapPrefixes prefixes;
    for (const auto& [received, replacement] : keymap) {
        for (size_t length = 1; length < received.size(); ++length) {
            prefixes.insert(received.substr(0, length));
        }
    }
    return prefixes;
}

}  // namespace

const Keymap& emacsKeymap() {
    static const Keymap keymap = buildEmacsKeymap();
    return keymap;
}

const KeymapPrefixes& emacsKeymapPrefixes() {
    static const KeymapPrefixes prefixes = buildPrefixes(emacsKeymap());
    return prefixes;
}

}  // namespace halyx
