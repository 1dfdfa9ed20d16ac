// The text buffer's cells read back as the console writes that made them.
#include <gtest/gtest.h>

#include <ostream>

#include "dosrun/text_trace.h"

namespace dosrun {

void PrintTo(const TextTrace::Event& e, std::ostream* os)
{
    *os << e.col << " " << e.row << " " << std::hex << static_cast<int>(e.attr) << std::dec << " \"" << e.text << "\"";
}

}  // namespace dosrun

namespace {

using dosrun::TextTrace;

constexpr int Cell(int col, int row)
{
    return (row - 1) * TextTrace::kColumns + col - 1;
}

// What the DOS console writes for s at (col, row): its cells, and the whole
// screen moved up for a line feed on the last row.
void ConsoleWrite(TextTrace& t, int& col, int& row, uint8_t attr, const std::string& s)
{
    auto lineFeed = [&] {
        if (row < TextTrace::kRows) {
            row++;
            return;
        }
        for (int c = 0; c < TextTrace::kCells - TextTrace::kColumns; c++) t.Written(c, 'q', 0x07, true);
        for (int c = TextTrace::kCells - TextTrace::kColumns; c < TextTrace::kCells; c++) t.Written(c, ' ', 0x07, false);
    };
    for (char ch : s) {
        if (ch == '\n') {
            lineFeed();
        } else if (ch == '\r') {
            col = 1;
        } else {
            t.Written(Cell(col, row), static_cast<uint8_t>(ch), attr, false);
            if (++col > TextTrace::kColumns) {
                col = 1;
                lineFeed();
            }
        }
    }
}

TEST(TextTrace, AConsoleWriteComesBackWhole)
{
    struct Case {
        const char* name;
        int col, row;
        std::string text;
        std::string traced;  // what the trace can tell of it
    };
    const Case cases[] = {
        {"plain", 4, 13, "Flash Error !", "Flash Error !"},
        {"line feed at the end", 1, 8, "ab\n", "ab\n"},
        {"line feed inside", 3, 5, "ab\ncd", "ab\ncd"},
        {"CR LF inside", 3, 5, "ab\r\ncd", "ab\r\ncd"},
        {"CR inside", 3, 5, "ab\rcd", "ab\rcd"},
        {"a row and more", 1, 5, std::string(80, 'x') + "yz", std::string(80, 'x') + "yz"},
        {"a row on the last row, which scrolls", 1, 25, std::string(80, 'x'), std::string(80, 'x')},
        {"a line feed on the last row", 1, 25, "Not found.\n", "Not found.\n"},
        {"a lone line feed on the last row", 5, 25, "\n", "\n"},
        {"a lone line feed elsewhere: nothing written", 5, 11, "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextTrace t;
        std::vector<TextTrace::Event> before;
        t.Written(Cell(1, 1), 'a', 0x1E, false);  // a write before, in the same colours
        t.Take(1, 1, 0, 0, &before);
        int col = c.col, row = c.row;
        ConsoleWrite(t, col, row, 0x1E, c.text);
        std::vector<TextTrace::Event> events;
        t.Take(c.col, c.row, col, row, &events);
        std::vector<TextTrace::Event> want;
        if (!c.traced.empty()) want.push_back({c.col, c.row, 0x1E, c.traced});
        EXPECT_EQ(events, want);
    }
}

TEST(TextTrace, CellsOutOfTheWalkOrInAnotherAttributeBeginNewEvents)
{
    TextTrace t;
    t.Written(Cell(5, 4), 'C', 0x1E, false);
    t.Written(Cell(6, 4), 'D', 0x4F, false);
    t.Written(Cell(8, 4), 'E', 0x4F, false);
    t.Written(Cell(8, 4), 'F', 0x4F, false);  // the same cell again: its last write
    std::vector<TextTrace::Event> events;
    t.Take(5, 4, 0, 0, &events);
    std::vector<TextTrace::Event> want = {{5, 4, 0x1E, "C"}, {6, 4, 0x4F, "D"}, {8, 4, 0x4F, "F"}};
    EXPECT_EQ(events, want);
    EXPECT_FALSE(t.Pending());
}

}  // namespace
