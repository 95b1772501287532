#include "session_controls/keymap.hpp"

namespace halyx {
namespace {

Keymap buildEmacsKeymap() {
    return Keymap{
        {"\x1b[1;5A", "\x1b["},  // Control-Up: Meta-[
        {"\x1b[1;5B", "\x1b]"},  // Control-Down: Meta-]
        {"\x1b[1;5C",
         "\x1b"
         "f"},  // Control-Right: Meta-F
        {"\x1b[1;5D",
         "\x1b"
         "b"},                // Control-Left: Meta-B
        {"\x1b[1~", "\x01"},  // Home: Control-A
        {"\x1b[3~", "\x04"},  // Delete: Control-D
        {"\x1b[4~", "\x05"},  // End: Control-E
        {"\x1b[5~",
         "\x1b"
         "v"},                // Page Up: Meta-V
        {"\x1b[6~", "\x16"},  // Page Down: Control-V
        {"\x1b[A", "\x10"},   // Up: Control-P
        {"\x1b[B", "\x0e"},   // Down: Control-N
        {"\x1b[C", "\x06"},   // Right: Control-F
        {"\x1b[D", "\x02"},   // Left: Control-B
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
