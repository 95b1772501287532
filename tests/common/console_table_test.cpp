#include "common/console_table.hpp"

#include <gtest/gtest.h>

#include "common/utf8_decode.hpp"

namespace halyx {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "text does not end in CR LF";
    return lines;
}

TEST(ConsoleTable, BorderHasWidthPlusTwoEqualsPerColumn) {
    EXPECT_EQ(tableBorder({3, 11}, false), "+=====+=============+\r\n");
    EXPECT_EQ(tableBorder({3, 11}, true), "\r+=====+=============+\r\n");
    EXPECT_EQ(tableBorder({0}, false), "+==+\r\n");
}

TEST(ConsoleTable, CellsArePaddedByAlignment) {
    struct Case {
        const char* text;
        size_t width;
        CellAlign align;
        const char* want;
    } cases[] = {
        {"c ", 3, CellAlign::right, " c "},
        {"Key", 3, CellAlign::left, "Key"},
        {"ab", 5, CellAlign::left, "ab   "},
        {"ab", 5, CellAlign::right, "   ab"},
        {"toolong", 3, CellAlign::left, "toolong"},
        {"", 2, CellAlign::right, "  "},
        // Padding counts code points: "é" is two bytes but one character.
        {"\xc3\xa9", 3, CellAlign::left, "\xc3\xa9  "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(padCell(c.text, c.width, c.align), c.want) << c.text;
    }
}

TEST(ConsoleTable, HelpStyleTableWithCarriageReturns) {
    ConsoleTable table;
    table.headers = {"Key", "Description"};
    table.headerAligns = {CellAlign::left, CellAlign::left};
    table.bodyAligns = {CellAlign::right, CellAlign::left};
    table.rows = {{"c ", "Show Configuration and Status"}, {"Q ", "Immediate Shutdown"}};
    table.leadingCR = true;
    std::string border = "\r+=====+===============================+\r\n";
    std::string want = border + "\r| Key | Description                   |\r\n" + border +
                       "\r|  c  | Show Configuration and Status |\r\n" +
                       "\r|  Q  | Immediate Shutdown            |\r\n" + border;
    EXPECT_EQ(renderConsoleTable(table), want);
}

TEST(ConsoleTable, GroupBordersAndRightAlignedHeaders) {
    ConsoleTable table;
    table.headers = {"Statistic", "Value"};
    table.headerAligns = {CellAlign::left, CellAlign::right};
    table.bodyAligns = {CellAlign::left, CellAlign::right};
    table.rows = {{"a", "1"}, {"b", "22"}, {"c", "333"}, {"d", "123456"}};
    table.groupEnds = {1, 3, 4};  // the last one coincides with the closing border
    std::string border = "+===========+========+\r\n";
    std::string want = border + "| Statistic |  Value |\r\n" + border +
                       "| a         |      1 |\r\n" + border + "| b         |     22 |\r\n" +
                       "| c         |    333 |\r\n" + border + "| d         | 123456 |\r\n" +
                       border;
    EXPECT_EQ(renderConsoleTable(table), want);
}

TEST(ConsoleTable, WidthsInBytesKeepNonAsciiColumnsAligned) {
    // "zürich" is 7 bytes and 6 characters: the column is 7 wide, so every line
    // has the same number of characters.
    ConsoleTable table;
    table.headers = {"City", "N"};
    table.headerAligns = {CellAlign::left, CellAlign::left};
    table.bodyAligns = {CellAlign::left, CellAlign::left};
    table.rows = {{"z\xc3\xbcrich", "1"}, {"bern", "2"}};
    std::vector<std::string> lines = splitLines(renderConsoleTable(table));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "+=========+===+");
    EXPECT_EQ(lines[3], "| z\xc3\xbcrich  | 1 |");
    for (const std::string& line : lines) {
        EXPECT_EQ(countCodePoints(line), lines[0].size()) << line;
    }

    table.widthUnit = WidthUnit::codePoints;
    lines = splitLines(renderConsoleTable(table));
    EXPECT_EQ(lines[0], "+========+===+");
    EXPECT_EQ(lines[3], "| z\xc3\xbcrich | 1 |");
}

TEST(ConsoleTable, MissingCellsAreEmpty) {
    EXPECT_EQ(tableTextLine({"x"}, {2, 3}, {}, false), "| x  |     |\r\n");
    EXPECT_EQ(tableColumnWidths({{"abc", "d"}, {"e"}, {"fghij", "", "k"}}, WidthUnit::bytes),
              (std::vector<size_t>{5, 1, 1}));
}

}  // namespace
}  // namespace halyx
