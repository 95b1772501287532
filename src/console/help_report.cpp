#include "console/help_report.hpp"

#include "common/console_table.hpp"

namespace halyx {

std::string helpReportText() {
    ConsoleTable table;
    table.headers = {"Key", "Description"};
    table.headerAligns = {CellAlign::left, CellAlign::left};
    table.bodyAligns = {CellAlign::right, CellAlign::left};
    table.leadingCR = true;
    // Each key is its letter and a blank, so that it sits centred in the key column.
    table.rows = {
        {"c ", "Show Configuration and Status"},
        {"v ", "Show Version Information"},
        {"s ", "Show Connection Statistics"},
        {"l ", "List Active Connections"},
        {"k ", "Kill A Connection"},
        {"d ", "Deny New Connections"},
        {"r ", "Reload Access Control Lists"},
        {"q ", "Start Graceful Shutdown"},
        {"Q ", "Immediate Shutdown"},
    };
    return "\r\n" + renderConsoleTable(table) + "\r\n";
}

}  // namespace halyx
