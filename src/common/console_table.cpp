#include "common/console_table.hpp"

#include <algorithm>

#include "common/utf8_decode.hpp"

namespace halyx {

namespace {

size_t textLength(std::string_view text, WidthUnit unit) {
    return unit == WidthUnit::bytes ? text.size() : countCodePoints(text);
}

}  // namespace

std::string padCell(std::string_view text, size_t width, CellAlign align) {
    size_t length = countCodePoints(text);
    std::string blanks(length < width ? width - length : 0, ' ');
    std::string out;
    out.reserve(text.size() + blanks.size());
    if (align == CellAlign::right) {
        out += blanks;
    }
    out.append(text);
    if (align == CellAlign::left) {
        out += blanks;
    }
    return out;
}

std::string tableBorder(const std::vector<size_t>& widths, bool leadingCR) {
    std::string line = leadingCR ? "\r+" : "+";
    for (size_t width : widths) {
        line.append(width + 2, '=');
        line += '+';
    }
    line += "\r\n";
    return line;
}

std::string tableTextLine(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                          const std::vector<CellAlign>& aligns, bool leadingCR) {
    std::string line = leadingCR ? "\r|" : "|";
    for (size_t column = 0; column < widths.size(); ++column) {
        std::string_view cell = column < cells.size() ? std::string_view(cells[column]) : "";
        CellAlign align = column < aligns.size() ? aligns[column] : CellAlign::left;
        line += ' ';
        line += padCell(cell, widths[column], align);
        line += " |";
    }
    line += "\r\n";
    return line;
}

std::vector<size_t> tableColumnWidths(const std::vector<std::vector<std::string>>& lines,
                                      WidthUnit unit) {
    std::vector<size_t> widths;
    for (const std::vector<std::string>& cells : lines) {
        if (widths.size() < cells.size()) {
            widths.resize(cells.size(), 0);
        }
        for (size_t column = 0; column < cells.size(); ++column) {
            widths[column] = std::max(widths[column], textLength(cells[column], unit));
        }
    }
    return widths;
}

std::string renderConsoleTable(const ConsoleTable& table) {
    std::vector<std::vector<std::string>> allLines;
    allLines.reserve(table.rows.size() + 1);
    allLines.push_back(table.headers);
    allLines.insert(allLines.end(), table.rows.begin(), table.rows.end());
    std::vector<size_t> widths = tableColumnWidths(allLines, table.widthUnit);
    widths.resize(table.headers.size(), 0);

    std::string border = tableBorder(widths, table.leadingCR);
    std::string out = border;
    out += tableTextLine(table.headers, widths, table.headerAligns, table.leadingCR);
    out += border;
    for (size_t index = 0; index < table.rows.size(); ++index) {
        out += tableTextLine(table.rows[index], widths, table.bodyAligns, table.leadingCR);
        size_t rowsSoFar = index + 1;
        bool groupEnds = std::find(table.groupEnds.begin(), table.groupEnds.end(), rowsSoFar) !=
                         table.groupEnds.end();
        if (groupEnds && rowsSoFar < table.rows.size()) {
            out += border;
        }
    }
    out += border;
    return out;
}

}  // namespace halyx
