// The text console: positions, wrapping, control characters, scrolling and
// colours, checked on the notebook's screen and in the trace.
#include <string>

#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;

// Writes through the console calls (GotoCell, ConWrite, StdPrint and the colour setters), then
// compares the resulting cells, attributes and cursor with exact values. Text and colours are read
// back from the notebook's screen, and writes are also checked as trace events. Positions are
// column then row, both counted from 1, on a screen of 80 by 25. The cursor and colours carry over
// from one call to the next, so the order of calls within a test matters.
class Console : public testing_support::NotebookTest {
protected:
    std::pair<int, int> Cursor() { return {Nb().screen.Col(), Nb().screen.Row()}; }

};

TEST_F(Console, WritesAtTheCursorAndAdvancesIt)
{
    GotoCell(4, 13);
    // The six characters fill columns 4 to 9 and leave the cursor on 10; the blanks on either side
    // show that nothing else was touched.
    ConWrite("%s %d", "Step", 7);
    EXPECT_EQ(Cells(1, 13, 12), "   Step 7   ");
    EXPECT_EQ(Cursor(), std::make_pair(10, 13));
}

TEST_F(Console, WrapsAfterColumn80)
{
    GotoCell(79, 3);
    // A and B take columns 79 and 80, so C and D land on columns 1 and 2 of row 4.
    ConWrite("ABCD");
    EXPECT_EQ(Cells(79, 3, 2), "AB");
    EXPECT_EQ(Cells(1, 4, 2), "CD");
    EXPECT_EQ(Cursor(), std::make_pair(3, 4));

    // Two full rows from one position, as the screens draw them.
    std::string rowA(80, 'a');
    std::string rowB(80, 'b');
    GotoCell(1, 6);
    ConWrite("%s", rowA.c_str());
    // No GotoCell is needed here: filling column 80 has already moved the cursor to column 1 of
    // row 7.
    ConWrite("%s", rowB.c_str());
    EXPECT_EQ(Row(6), rowA);
    EXPECT_EQ(Row(7), rowB);
    EXPECT_EQ(Cursor(), std::make_pair(1, 8));
}

TEST_F(Console, LineFeedKeepsTheColumnAndCarriageReturnGoesToColumn1)
{
    GotoCell(10, 5);
    // After "ab" the cursor is on column 12, and the line feed changes only the row, so "cd" takes
    // columns 12 and 13.
    ConWrite("ab\ncd");
    EXPECT_EQ(Cells(10, 5, 2), "ab");
    EXPECT_EQ(Cells(10, 6, 4), "  cd");
    EXPECT_EQ(Cursor(), std::make_pair(14, 6));

    GotoCell(10, 8);
    // Carriage return erases nothing: "ab" stays on columns 10 and 11 while "cd" is written from
    // column 1.
    ConWrite("ab\rcd");
    EXPECT_EQ(Cells(1, 8, 12), "cd       ab ");
    EXPECT_EQ(Cursor(), std::make_pair(3, 8));

    GotoCell(10, 10);
    ConWrite("xy\r\nz");
    EXPECT_EQ(Cells(1, 11, 2), "z ");
    EXPECT_EQ(Cursor(), std::make_pair(2, 11));
}

TEST_F(Console, ScrollsUpOnePastTheBottomRow)
{
    GotoCell(1, 1);
    ConWrite("first");
    GotoCell(1, 2);
    ConWrite("second");
    GotoCell(5, 25);
    // x leaves the cursor on column 6 of the last row. The line feed then moves every row up one,
    // dropping "first", and y goes to column 6 of the fresh row 25.
    ConWrite("x\ny");
    EXPECT_EQ(Cells(1, 1, 6), "second");
    EXPECT_EQ(Cells(5, 24, 1), "x");
    EXPECT_EQ(Cells(1, 25, 7), "     y ");
    EXPECT_EQ(Cursor(), std::make_pair(7, 25));

    // Writing past the last cell wraps into a fresh bottom row.
    GotoCell(80, 25);
    ConWrite("LM");
    EXPECT_EQ(Cells(80, 24, 1), "L");
    EXPECT_EQ(Cells(1, 25, 2), "M ");
    EXPECT_EQ(Cells(6, 24, 1), "y");
    EXPECT_EQ(Cells(5, 23, 1), "x");
    EXPECT_EQ(Cursor(), std::make_pair(2, 25));
}

TEST_F(Console, OffScreenGotoCellLeavesTheCursor)
{
    GotoCell(10, 10);
    const int positions[][2] = {{0, 5}, {81, 1}, {1, 0}, {1, 26}, {-1, -1}, {80, 26}, {0, 0}};
    // A bad pair is ignored as a whole. Clamping it, or taking just its valid half, as with the 80
    // in {80, 26}, would put the Z elsewhere.
    for (const auto& p : positions) GotoCell(static_cast<int16_t>(p[0]), static_cast<int16_t>(p[1]));
    ConWrite("Z");
    EXPECT_EQ(Cells(10, 10, 1), "Z");

    GotoCell(80, 25);  // the corners are on the screen
    EXPECT_EQ(Cursor(), std::make_pair(80, 25));
    GotoCell(1, 1);
    EXPECT_EQ(Cursor(), std::make_pair(1, 1));
}

TEST_F(Console, ColoursBecomeAttributesAndHoldUntilChanged)
{
    EXPECT_EQ(Attr(1, 1), 0x07);
    GotoCell(1, 2);
    ConWrite("n");
    EXPECT_EQ(Attr(1, 2), 0x07);  // light grey on black to start with

    SetFgColor(14);
    SetBgColor(1);
    GotoCell(4, 13);
    ConWrite("Y");
    GotoCell(20, 13);  // moving keeps the colours
    ConWrite("Z");
    // The background is the high hex digit and the foreground the low one: 1 and 14 give 1E.
    EXPECT_EQ(Attr(4, 13), 0x1E);
    EXPECT_EQ(Attr(20, 13), 0x1E);

    SetFgColor(12);
    // Written without a move, so R follows Z on column 21; only the foreground changed, which
    // turns 1E into 1C.
    ConWrite("R");
    EXPECT_EQ(Attr(21, 13), 0x1C);
    SetBgColor(4);
    SetFgColor(15);
    ConWrite("W");
    EXPECT_EQ(Attr(22, 13), 0x4F);
    EXPECT_EQ(Attr(23, 13), 0x07);  // untouched cells keep theirs

    std::vector<Event> texts = TextEvents();
    // One event for each of n, Y, Z, R and W. Moves and colour changes add none, so index 1 is Y
    // and index 4 is W.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[1].a, 4u);
    EXPECT_EQ(texts[1].b, 13u);
    EXPECT_EQ(texts[1].c, 0x1Eu);
    EXPECT_EQ(texts[1].text, "Y");
    EXPECT_EQ(texts[4].c, 0x4Fu);
    // The formatted line starts with a time stamp, so the comparison begins at " text".
    EXPECT_EQ(sim::Trace::Format(texts[1]).substr(sim::Trace::Format(texts[1]).find(" text")), " text 4 13 1E Y");

    ResetConsole();
    ConWrite("g");
    EXPECT_EQ(Attr(23, 13), 0x07);
}

TEST_F(Console, OneTextEventPerWriteWithItsStartingCell)
{
    GotoCell(60, 13);
    ConWrite("%d", 1);
    GotoCell(60, 13);
    ConWrite("%d", 30001);
    GotoCell(60, 13);
    ConWrite("%d", 2);
    std::vector<Event> texts = TextEvents();
    ASSERT_EQ(texts.size(), 3u);
    for (const Event& e : texts) {
        EXPECT_EQ(e.a, 60u);
        EXPECT_EQ(e.b, 13u);
    }
    EXPECT_EQ(texts[1].text, "30001");
    // A shorter write overwrites only the leading digits.
    EXPECT_EQ(Cells(60, 13, 5), "20001");
}

TEST_F(Console, StandardOutputGoesToTheScreenAtTheCursorAndToStdout)
{
    SetFgColor(14);
    GotoCell(1, 3);
    StdPrint("Project:%s\r\n", "ABC");
    StdPrint("EC Version: 1.%s", "05");
    // Stdout receives the carriage return and line feed as they are, while on the screen they move
    // the cursor to column 1 of row 4.
    EXPECT_EQ(Stdout(), "Project:ABC\r\nEC Version: 1.05");
    EXPECT_EQ(Cells(1, 3, 12), "Project:ABC ");
    EXPECT_EQ(Cells(1, 4, 17), "EC Version: 1.05 ");
    EXPECT_EQ(Attr(1, 3), 0x07);  // plain output, whatever the console colours
    EXPECT_EQ(Cursor(), std::make_pair(17, 4));
}

}  // namespace
