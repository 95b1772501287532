// The console table style shared by the operator's reports, the version table
// and the session tables:
//
//   +=====+=============+
//   | Key | Description |
//   +=====+=============+
//   |  c  | Show ...    |
//   +=====+=============+
//
// Widths are counted in bytes unless a table asks for code points; padding is
// always counted in code points, so a column holding non-ASCII text becomes
// wider than its longest text and stays aligned.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halyx {

enum class CellAlign { left, right };
enum class WidthUnit { bytes, codePoints };

// The text padded with blanks to width code points: on the right for a
// left-aligned cell, on the left for a right-aligned one. Longer text stays whole.
std::string padCell(std::string_view text, size_t width, CellAlign align);

// "+", then per column "=" repeated (width + 2) times and "+", then CR LF;
// with leadingCR a CR goes before the "+".
std::string tableBorder(const std::vector<size_t>& widths, bool leadingCR);

// "| ", the padded cells joined by " | ", " |", CR LF; with leadingCR a CR goes
// before the "|". A missing cell is empty; a missing alignment is left.
std::string tableTextLine(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                          const std::vector<CellAlign>& aligns, bool leadingCR);

// Per column, the greatest length among the given lines' cells.
std::vector<size_t> tableColumnWidths(const std::vector<std::vector<std::string>>& lines,
                                      WidthUnit unit);

struct ConsoleTable {
    std::vector<std::string> headers;
    std::vector<CellAlign> headerAligns;
    std::vector<CellAlign> bodyAligns;
    std::vector<std::vector<std::string>> rows;
    // Row counts after which a border separates groups (e.g. {3, 6} draws a
    // border after the third and the sixth row); the closing border is implied.
    std::vector<size_t> groupEnds;
    bool leadingCR = false;
    WidthUnit widthUnit = WidthUnit::bytes;
};

// Border, header line, border, the rows with borders between groups, and a
// closing border. The blank lines around a report are the caller's.
std::string renderConsoleTable(const ConsoleTable& table);

}  // namespace halyx
