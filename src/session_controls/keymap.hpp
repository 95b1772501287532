// The Emacs keymap: terminal escape sequences for the cursor and editing keys,
// and the Emacs-style keys a host application gets instead.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

namespace halyx {

// The byte that starts every sequence of the keymap.
inline constexpr char escapeByte = 0x1B;

// Received sequence to replacement bytes: the 13 rows, from Control-Up to Left.
using Keymap = std::map<std::string, std::string, std::less<>>;
// Every proper prefix of every received sequence of the keymap.
using KeymapPrefixes = std::set<std::string, std::less<>>;

// Both tables are built on first use and only read afterwards, so readers on
// any thread need no lock.
const Keymap& emacsKeymap();
const KeymapPrefixes& emacsKeymapPrefixes();

}  // namespace halyx
