#include "startup/version_report.hpp"

#include <algorithm>
#include <cctype>

#include "common/console_table.hpp"
#include "common/rfc3339_time.hpp"
#include "common/text_format.hpp"

namespace halyx {

namespace {

constexpr std::string_view productName = "HALYX Proxy";
constexpr std::string_view dirtyMarker = "+dirty";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

const std::vector<TextReplacement>& nameReplacements() {
    // Component paths are project addresses; the code-hosting sites add nothing
    // to a table read by people, and LMDB lives deep inside the OpenLDAP tree.
    static const std::vector<TextReplacement> table = {
        {"github.com/", ""},
        {"gitlab.com/", ""},
        {"git.openldap.org/openldap/openldap/libraries", "..."},
    };
    return table;
}

const std::vector<TextReplacement>& versionReplacements() {
    // Exact version texts of pre-release components and their short display
    // form ("v1.2.3* (2025-Mar-05 g1a2b3c4)"). Every component of this build is
    // a release, so there is nothing to map.
    static const std::vector<TextReplacement> table = {};
    return table;
}

std::string applyReplacements(std::string text, const std::vector<TextReplacement>& table) {
    for (const TextReplacement& entry : table) {
        if (entry.from.empty()) {
            continue;
        }
        std::string out;
        size_t start = 0;
        for (size_t hit = text.find(entry.from); hit != std::string::npos;
             hit = text.find(entry.from, start)) {
            out.append(text, start, hit - start);
            out += entry.to;
            start = hit + entry.from.size();
        }
        out.append(text, start, std::string::npos);
        text = std::move(out);
    }
    return text;
}

std::string sanitizeName(std::string_view path) {
    return applyReplacements(std::string(path), nameReplacements());
}

std::string sanitizeVersion(std::string_view version) {
    return applyReplacements(std::string(version), versionReplacements());
}

std::string trimVersion(std::string_view version, bool hasChecksum) {
    if (hasChecksum) {
        return std::string(version);
    }
    return std::string(version.substr(0, version.find('-')));
}

std::string moduleVersion(const ModuleFacts& module) {
    std::string version = trimVersion(module.version, module.hasChecksum);
    if (module.version.find(dirtyMarker) != std::string::npos) {
        version += '*';
    }
    return sanitizeVersion(version);
}

std::string getMainModuleVersion(const VersionFacts& facts) {
    return moduleVersion(facts.mainModule);
}

bool isGitSHA(std::string_view id) {
    return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
               return isDigit(c) || (c >= 'a' && c <= 'f');
           });
}

std::optional<CalendarDate> parseRfc3339Date(std::string_view text) {
    std::optional<WallClockTime> time = parseRfc3339(text);
    if (!time) {
        return std::nullopt;
    }
    return CalendarDate{time->year, time->month, time->day};
}

std::string formatDisplayDate(const CalendarDate& date) {
    return strFormat("%04d-%s-%02d", date.year, std::string(monthAbbreviation(date.month)).c_str(),
                     date.day);
}

std::string formatVersionLine(const VersionFacts& facts, std::string_view todayText) {
    std::string line(productName);
    std::string version = getMainModuleVersion(facts);
    if (!version.empty()) {
        line += ' ';
        line += version;
    }
    if (!facts.commitTime.empty() && !facts.commitId.empty()) {
        std::optional<CalendarDate> date = parseRfc3339Date(facts.commitTime);
        std::string dateText = date ? formatDisplayDate(*date) : std::string(todayText);
        std::string commit =
            isGitSHA(facts.commitId) ? facts.commitId.substr(0, 7) : facts.commitId;
        line += strFormat(facts.dirtyTree ? " (%s g%s+)" : " (%s g%s)", dateText.c_str(),
                          commit.c_str());
    }
    line += strFormat(" [%s/%s]", facts.osName.c_str(), facts.archName.c_str());
    return line;
}

std::string compilerDisplayVersion(std::string_view compilerVersion) {
    size_t firstDigit = compilerVersion.find_first_of("0123456789");
    std::string_view fromDigit = firstDigit == std::string_view::npos
                                     ? std::string_view()
                                     : compilerVersion.substr(firstDigit);
    std::string version = "v";
    version.append(fromDigit.substr(0, fromDigit.find(' ')));
    if (compilerVersion.find(dirtyMarker) != std::string_view::npos) {
        version += '*';
    }
    return version;
}

std::vector<row> versionRows(const VersionFacts& facts) {
    std::vector<row> rows;
    rows.reserve(facts.components.size() + 2);
    rows.push_back({facts.mainModule.path, getMainModuleVersion(facts)});
    for (const ModuleFacts& component : facts.components) {
        rows.push_back({sanitizeName(component.path), moduleVersion(component)});
    }
    rows.push_back({facts.compilerName, compilerDisplayVersion(facts.compilerVersion)});
    return rows;
}

std::string formatVersionTable(const std::vector<row>& rows, bool utf8Console) {
    std::string nameHeader = utf8Console ? "\U0001F4E6 Component" : "Component";
    std::vector<std::vector<std::string>> lines;
    lines.reserve(rows.size() + 1);
    lines.push_back({nameHeader, "Version"});
    for (const row& entry : rows) {
        lines.push_back({entry.Name, entry.Version});
    }
    std::vector<size_t> widths = tableColumnWidths(lines, WidthUnit::codePoints);
    std::vector<size_t> headerWidths = widths;
    if (utf8Console && headerWidths[0] > 0) {
        headerWidths[0] -= 1;
    }
    const std::vector<CellAlign> aligns = {CellAlign::left, CellAlign::left};
    std::string border = tableBorder(widths, false);
    std::string out = border;
    out += tableTextLine(lines[0], headerWidths, aligns, false);
    out += border;
    for (size_t index = 1; index < lines.size(); ++index) {
        out += tableTextLine(lines[index], widths, aligns, false);
    }
    out += border;
    return out;
}

}  // namespace halyx
