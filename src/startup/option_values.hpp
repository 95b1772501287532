// The value kinds of the command-line options, and the database log level.
//
// Each kind points at the setting it fills and offers Set (from the option's
// text), String (the value as text, the shown default in the usage) and Type
// (its kind name). The four kinds after the plain ones check their own input.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace halyx {

// Error texts of the self-checking kinds and of the option checks carry the
// error prefix.
Error prefixedError(std::string_view text);

// An on/off switch; it takes no value, but "=true" and the like are accepted.
struct switchValue {
    static constexpr bool isSwitch = true;
    bool* on;
    Status Set(std::string_view text);
    std::string String() const;
    std::string Type() const { return "bool"; }
};

struct textValue {
    std::string* text;
    Status Set(std::string_view value);
    std::string String() const { return *text; }
    std::string Type() const { return "string"; }
};

// A list filled from comma-separated records: the first use replaces the
// initial list, later uses append.
struct textListValue {
    std::vector<std::string>* list;
    bool replaced = false;
    Status Set(std::string_view value);
    std::string String() const;
    std::string Type() const { return "strings"; }
};

// An unsigned 64-bit number, decimal or with a base prefix (0x, 0o, 0b, 0).
struct unsignedValue {
    uint64_t* number;
    Status Set(std::string_view text);
    std::string String() const;
    std::string Type() const { return "uint"; }
};

// A decimal floating-point number.
struct floatValue {
    double* number;
    Status Set(std::string_view text);
    std::string String() const;
    std::string Type() const { return "float"; }
};

// Permission bits written in octal digits, below 2^32.
struct octalPermValue {
    uint32_t* bits;
    Status Set(std::string_view text);
    std::string String() const;
    std::string Type() const { return "octal"; }
};

// An RSA key size in bits, 1024 to 4096.
struct rsaBitsValue {
    uint32_t* bits;
    Status Set(std::string_view text);
    std::string String() const;
    std::string Type() const { return "uint"; }
};

// An ECDSA curve size in bits: 256, 384 or 521.
struct ecdsaBitsValue {
    uint32_t* bits;
    Status Set(std::string_view text);
    std::string String() const;
    std::string Type() const { return "uint"; }
};

// "sshuser@target": adds one alternate route per SSH user name.
struct altHostFlag {
    std::map<std::string, std::string>* altHosts;
    Status Set(std::string_view value);
    std::string String() const { return std::string(); }
    std::string Type() const { return "string"; }
};

// Names of the database engine's log levels.
inline constexpr std::array<std::pair<std::string_view, int>, 8> logLevelMap = {{
    {"none", 0},
    {"panic", 1},
    {"fatal", 2},
    {"error", 3},
    {"warn", 4},
    {"warning", 4},
    {"info", 5},
    {"debug", 6},
}};

// A level name (any letter case) or a decimal level from 0 to 6.
Result<int> dbLogLevelFromText(std::string_view text);

// Checks the --db-loglevel text and makes it currentDbLogLevel.
Status SetDbLogLevel(std::string_view text);

}  // namespace halyx
