// The version line and the component table, computed from a record of build
// facts so that every rule can be exercised with facts of any shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyx {

// One module the program was built from (or the program itself).
struct ModuleFacts {
    std::string path;
    std::string version;
    bool hasChecksum = false;  // released modules have one; the program's own has none
};

struct VersionFacts {
    ModuleFacts mainModule;
    std::vector<ModuleFacts> components;  // in build order
    std::string commitTime;               // RFC 3339, empty when unknown
    std::string commitId;                 // empty when unknown
    bool dirtyTree = false;               // uncommitted changes at build time
    std::string compilerName;             // with its variant in parentheses
    std::string compilerVersion;
    std::string osName;
    std::string archName;
};

// Every occurrence of `from` becomes `to`; entries apply in order.
struct TextReplacement {
    std::string from;
    std::string to;
};

const std::vector<TextReplacement>& nameReplacements();
const std::vector<TextReplacement>& versionReplacements();

std::string applyReplacements(std::string text, const std::vector<TextReplacement>& table);
std::string sanitizeName(std::string_view path);
std::string sanitizeVersion(std::string_view version);

// Without a checksum the text is cut at its first "-".
std::string trimVersion(std::string_view version, bool hasChecksum);

// The displayed version: trimmed, "*" when the text carries "+dirty", replaced.
std::string moduleVersion(const ModuleFacts& module);
std::string getMainModuleVersion(const VersionFacts& facts);

// Exactly 40 lower-case hexadecimal digits.
bool isGitSHA(std::string_view id);

struct CalendarDate {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
};

// The calendar date of an RFC 3339 date-time, as written in its own offset;
// nothing when the text is not a valid RFC 3339 date-time.
std::optional<CalendarDate> parseRfc3339Date(std::string_view text);

// YYYY-Mon-DD with the English three-letter month.
std::string formatDisplayDate(const CalendarDate& date);

// "HALYX Proxy <version> (<date> g<commit>[+]) [<os>/<arch>]"; todayText is the
// date written when the commit time does not parse.
std::string formatVersionLine(const VersionFacts& facts, std::string_view todayText);

// A component table row.
struct row {
    std::string Name;
    std::string Version;
};

// The program's own module, every component in build order, then the compiler.
std::vector<row> versionRows(const VersionFacts& facts);

// The compiler's version from its first digit on, "v" before it, cut at the
// first blank, "*" after it when the text carries "+dirty".
std::string compilerDisplayVersion(std::string_view compilerVersion);

// Border, header, border, rows, border; widths in code points. With UTF-8 the
// header reads "📦 Component" and its name cell is one narrower, because
// terminals show the package character two columns wide.
std::string formatVersionTable(const std::vector<row>& rows, bool utf8Console);

}  // namespace halyx
