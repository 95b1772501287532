#include "console/connection_report.hpp"

#include <algorithm>

#include "common/console_table.hpp"
#include "common/text_format.hpp"
#include "logging/utf8.hpp"

namespace halyx {

namespace {

constexpr size_t keptTailBytes = 18;

bool isContinuationByte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

std::string targetText(const ConnectionListEntry& entry) {
    if (entry.targetHost.empty()) {
        return "";
    }
    if (entry.targetPort != 0) {
        return " -> " + entry.targetHost + ":" + std::to_string(entry.targetPort);
    }
    return " -> " + entry.targetHost;
}

std::vector<std::string> rowCells(const ConnectionListEntry& entry, bool truncate,
                                  bool& shortened) {
    std::string user = listedUserName(entry.userName, truncate, shortened);
    std::string link = formatCompactDuration(entry.sinceStart);
    if (entry.monitoring) {
        return {entry.ID, user + "@" + entry.hostName + " -> " + entry.monitoredID, link,
                "---------"};
    }
    return {entry.ID, user + "@" + entry.hostName + targetText(entry), link,
            formatCompactDuration(entry.sinceLastActivity)};
}

}  // namespace

std::string listedUserName(std::string_view userName, bool truncate, bool& shortened) {
    if (!truncate || userName.size() <= longestListedUserName) {
        return escapeForConsole(userName);
    }
    shortened = true;
    size_t cut = userName.size() - keptTailBytes;
    while (cut < userName.size() && isContinuationByte(userName[cut])) {
        ++cut;
    }
    return "..." + escapeForConsole(userName.substr(cut));
}

std::string connectionListText(std::vector<ConnectionListEntry> entries, bool truncate,
                               std::string_view timestamp) {
    if (entries.empty()) {
        return "\r" + std::string(timestamp) + " No active connections.\r\n";
    }
    // The longest-running connection started first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ConnectionListEntry& a, const ConnectionListEntry& b) {
                         return a.sinceStart > b.sinceStart;
                     });
    ConsoleTable table;
    table.leadingCR = true;
    table.headers = {"Session ID", "Connection Details", "Link Time", "Idle Time"};
    table.headerAligns = {CellAlign::left, CellAlign::left, CellAlign::right, CellAlign::right};
    table.bodyAligns = {CellAlign::right, CellAlign::left, CellAlign::right, CellAlign::right};
    bool shortened = false;
    for (const ConnectionListEntry& entry : entries) {
        table.rows.push_back(rowCells(entry, truncate, shortened));
    }
    std::string out = "\r\n" + renderConsoleTable(table);
    if (shortened) {
        out += "\r\n* " + std::string(alertPrefix()) +
               "Some Connections Details have been truncated, use 'L' for wider output.\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace halyx
