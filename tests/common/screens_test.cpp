// The screens against their layout tables, cell by cell.
#include <sstream>
#include <string>
#include <vector>

#include "common/screens.h"
#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;

// Text attributes hold the background in the high four bits and the foreground in the low four:
// 0x17 is background 1 (blue) with foreground 7 (grey), and 0x1F and 0x1B change only the
// foreground.
const uint8_t kGreyOnBlue = 0x17;
const uint8_t kWhiteOnBlue = 0x1F;
const uint8_t kCyanOnBlue = 0x1B;
const uint8_t kGreyOnBlack = 0x07;
const uint8_t kLitter = 0x4E;  // yellow on red: what no screen writes

// ---- expected rows, built from the layout tables --------------------------

std::string Rule(char left, char fill, char right)
{
    // One corner, 78 fill characters and the other corner make the 80 columns of a screen row, so
    // whole rows can be compared with Row().
    return std::string(1, left) + std::string(78, fill) + std::string(1, right);
}

// A framed row with nothing in it, the base that the text rows are laid over.
std::string Side()
{
    return Rule('\xBA', ' ', '\xBA');
}

// The text over the row from column col on.
std::string With(std::string row, int col, const std::string& text)
{
    // Columns count from 1 as on the screen, string positions from 0. The replaced span is as long
    // as the text, so a row stays 80 wide as long as the text ends within it; longer text would
    // lengthen the row.
    row.replace(col - 1, text.size(), text);
    return row;
}

// Both ends are included: columns 17 to 32 get 16 characters.
std::string Fill(std::string row, int first, int last, char ch)
{
    for (int c = first; c <= last; c++) row[c - 1] = ch;
    return row;
}

// Columns as the tables list them: "6-7, 12-13, 68".
std::vector<int> Columns(const std::string& list)
{
    // The list is cut at the commas, and stoi skips the blank left in front of an item. "6-7,
    // 12-13, 68" gives 6, 7, 12, 13, 68; an item without a dash is a range of one column.
    std::vector<int> cols;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t dash = item.find('-');
        int first = std::stoi(item.substr(0, dash));
        int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
        for (int c = first; c <= last; c++) cols.push_back(c);
    }
    return cols;
}

// One row of the large letters: full blocks (0xDB) with shading (0xB1) beside them. The shades are
// laid last, so they would win in a column named in both lists.
std::string Letters(const std::string& blocks, const std::string& shades)
{
    std::string row = Side();
    for (int c : Columns(blocks)) row[c - 1] = '\xDB';
    for (int c : Columns(shades)) row[c - 1] = '\xB1';
    return row;
}

const std::string kUsageRow2 = With(With(Side(), 4, "Flash Memory Download Utility for 2'nd EC"), 69, "Rev : 1.0");
// Columns 4 to 68 stay blank here, so tests must not compare this row as a whole: they take
// columns 1-3 and 69-80 from it and check the credit by other rules.
const std::string kUsageRow3Frame = With(Side(), 69, "2012/10/03");  // the credit is ours
// Screen row r is kUsage[r - 1]. The two row constants must stay defined above this list, because
// objects of one source file are initialized in the order they are defined.
const std::vector<std::string> kUsage = {
    Rule('\xC9', '\xCD', '\xBB'),
    kUsageRow2,
    kUsageRow3Frame,
    Rule('\xC7', '\xC4', '\xB6'),
    Side(),
    With(Side(), 4, "USAGE : ZORNAVEX romfile"),
    Side(),
    With(Side(), 10, "romfile - Specify the file to flash"),
    Side(),
    Rule('\xC8', '\xCD', '\xBC'),
};

// The banner is 75 characters long, so from column 4 it ends at column 78. The title it replaces
// on row 2 has the same length, so nothing of the title shows beside it.
const std::string kBanner = "Flash Utility for 2'nd EC QRX8587               Revision : 1.0C  2014/10/27";

// The 14 rows as first written, before the banner covers row 2. Form 1 gives the information form
// and any other value the large letters; both add six rows after the first three, so the progress
// frame falls on rows 10 to 12 either way.
std::vector<std::string> MainScreen(int form)
{
    std::vector<std::string> rows = {
        Rule('\xC9', '\xCD', '\xBB'),
        With(Side(), 4, "Flash Memory Download Utility for 2'nd EC        Revision : 1.0  2012/10/03"),
        Rule('\xCC', '\xCD', '\xB9'),
    };
    if (form == 1) {
        // The dots go in first and the label over the same row after them. A 12-character label
        // from column 4 ends at column 15, which leaves column 16 blank before the dots.
        std::string dots = Fill(Side(), 17, 32, '\xF9');
        rows.push_back(With(With(Side(), 4, "File Name :"), 42, "Project Name :"));
        rows.push_back(With(With(Side(), 4, "Check Sum :"), 42, "Old QRX Ver  :"));
        rows.push_back(With(Side(), 42, "Update Ver   :"));
        rows.push_back(With(dots, 4, "Erase Blocks"));
        rows.push_back(With(dots, 4, "Program Data"));
        rows.push_back(With(With(dots, 4, "Verify  Data"), 42, "Flash Bytes  :"));
    } else {
        rows.push_back(Letters("6-7, 12-13, 18-25, 30-36, 46-47, 56-63, 68-75", "8, 14, 26, 37, 48, 64, 76"));
        rows.push_back(Letters("6-7, 12-13, 18-19, 24-25, 30-31, 36-37, 45-48, 59-60, 68",
                               "8, 14, 20, 26, 32, 38, 49, 61, 69"));
        rows.push_back(Letters("6-7, 12-13, 18-25, 30-31, 36-37, 44-45, 48-49, 59-60, 68-74",
                               "8, 14, 26, 32, 38, 46, 50, 61, 75"));
        rows.push_back(Letters("6-7, 12-13, 18-19, 30-31, 36-37, 43-50, 59-60, 68", "8, 14, 20, 32, 38, 51, 61, 69"));
        rows.push_back(Letters("6-13, 18-19, 30-36, 42-43, 50-51, 59-60, 68-75", "14, 20, 37, 44, 52, 61, 76"));
        // The letters take five rows; this blank one makes the sixth, level with the information
        // form.
        rows.push_back(Side());
    }
    // The box is 76 wide, a corner, 74 lines and a corner, and spans columns 3 to 78. That leaves
    // one blank on each side inside the outer frame.
    std::string bar = With(Side(), 3, "\xDA" + std::string(74, '\xC4') + "\xBF");
    rows.push_back(bar);
    rows.push_back(With(Side(), 3, "\xB3" + std::string(74, '\xB0') + "\xB3"));
    rows.push_back(With(Side(), 3, "\xC0" + std::string(74, '\xC4') + "\xD9"));
    rows.push_back(Side());
    rows.push_back(Rule('\xC8', '\xCD', '\xBC'));
    return rows;
}

// ---- the fixture ----------------------------------------------------------

class ScreensTest : public testing_support::NotebookTest {
protected:
    // Litter on every row, so that what a screen leaves alone shows. Row 25
    // gets 79 characters: an 80th would scroll the screen.
    void Litter()
    {
        // Each row gets a letter of its own, 'b' on row 1 to 'z' on row 25, so a scrolled or
        // shifted row shows up as well as an overwritten one.
        for (int r = 1; r <= 25; r++) {
            std::string junk(r == 25 ? 79 : 80, static_cast<char>('a' + r));
            Nb().screen.SetCursor(1, r);
            Nb().screen.Write(junk.data(), junk.size(), kLitter);
        }
        // The cursor is left away from the top left, so a screen that forgot to position itself
        // would land in the wrong place. Clearing the trace keeps the litter's own writes out of
        // the later counts.
        Nb().screen.SetCursor(33, 20);
        ClearTrace();
    }


    // The attribute the next console write gets.
    uint8_t ColoursInForce()
    {
        // The colours are found by writing an "x" and reading its text event. This clears the
        // trace, changes a cell and moves the cursor, so call it after the checks of those.
        ClearTrace();
        ConWrite("x");
        return static_cast<uint8_t>(TextEvents().back().c);
    }

    std::pair<int, int> Cursor() { return {Nb().screen.Col(), Nb().screen.Row()}; }

    void ExpectRowAttrs(int row, uint8_t attr, int firstCol = 1, int lastCol = 80)
    {
        for (int c = firstCol; c <= lastCol; c++) {
            EXPECT_EQ(Attr(c, row), attr) << "at (" << c << ", " << row << ")";
        }
    }

    // Rows written one console write each, in order from (1, 1): the only
    // positioning is the first.
    void ExpectRowsFromTopLeft(const std::vector<Event>& texts, const std::vector<std::string>& rows, uint8_t attr)
    {
        // A failed assertion here leaves this helper, not the calling test, and keeps the loop
        // from reading past the events. More events than rows are allowed; the callers check the
        // extra ones themselves.
        ASSERT_GE(texts.size(), rows.size());
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE("row " + std::to_string(i + 1));
            EXPECT_EQ(texts[i].a, 1u);
            // With no positioning between the writes, each row starts in the right place only
            // because the 80 characters before it wrapped the cursor to the next line.
            EXPECT_EQ(texts[i].b, i + 1);
            EXPECT_EQ(texts[i].c, attr);
            EXPECT_EQ(texts[i].text, rows[i]);
        }
    }

    // Holds for rows that Litter filled. Column 80 is left out because row 25 has no litter there.
    void ExpectUntouched(int firstRow, int lastRow)
    {
        for (int r = firstRow; r <= lastRow; r++) {
            EXPECT_EQ(Cells(1, r, 79), std::string(79, static_cast<char>('a' + r))) << "row " << r;
            ExpectRowAttrs(r, kLitter, 1, 79);
        }
    }
};

TEST_F(ScreensTest, ClearScreenBlanksRowsOneTo24AndLeavesTheCursorOnRow25)
{
    Litter();
    // Yellow on red is also the litter's attribute. A clear that used the colours in force would
    // leave 0x4E in the cells, where grey on black is expected.
    SetFgColor(kYellow);
    SetBgColor(kRed);

    ClearScreen();

    for (int r = 1; r <= 24; r++) {
        EXPECT_EQ(Row(r), std::string(80, ' ')) << "row " << r;
        ExpectRowAttrs(r, kGreyOnBlack);
    }
    ExpectUntouched(25, 25);
    // The cursor is checked before ColoursInForce writes its "x"; the last check then finds that
    // "x" in the cell where the cursor stood.
    EXPECT_EQ(Cursor(), std::make_pair(1, 25));
    EXPECT_EQ(ColoursInForce(), kGreyOnBlack);
    EXPECT_EQ(Cells(1, 25, 1), "x");
}

TEST_F(ScreensTest, UsageScreenMatchesItsTableAndEndsOnRow12)
{
    Litter();
    DrawUsage();

    for (int r = 1; r <= 10; r++) {
        SCOPED_TRACE("row " + std::to_string(r));
        // Row 3 carries the credit in columns 4 to 68, so only the frame on the left and columns
        // 69 to 80, the date and the right edge, are compared.
        if (r == 3) {
            EXPECT_EQ(Cells(1, 3, 3), kUsageRow3Frame.substr(0, 3));
            EXPECT_EQ(Cells(69, 3, 12), kUsageRow3Frame.substr(68));
        } else {
            EXPECT_EQ(Row(r), kUsage[r - 1]);
        }
        ExpectRowAttrs(r, kGreyOnBlue);
    }
    ExpectUntouched(11, 25);
    // The ten rows leave the cursor at (1, 11) and the closing line feed takes it to row 12. Row
    // 11 is passed over without a cell being written, so its litter must remain.
    EXPECT_EQ(Cursor(), std::make_pair(1, 12));
    EXPECT_EQ(ColoursInForce(), kGreyOnBlue);
}

TEST_F(ScreensTest, UsageCreditStartsAtColumn4AndEndsBeforeTheDate)
{
    DrawUsage();
    // The 65 cells from column 4 to column 68, the space between the left edge and the date.
    std::string credit = Cells(4, 3, 65);
    EXPECT_NE(credit.front(), ' ');
    EXPECT_EQ(Cells(68, 3, 1), " ");  // at least one blank before the date
    for (char ch : credit) {
        // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are
        // below 0x20, otherwise above 0x7E.
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "credit byte " << int(static_cast<unsigned char>(ch));
    }
}

TEST_F(ScreensTest, UsageScreenIsOnePositionThenTenRowsAndALineFeed)
{
    Litter();
    // Litter moves the cursor too, so the moves are counted as a difference from here.
    uint64_t moves = Nb().screen.CursorMoves();
    DrawUsage();
    EXPECT_EQ(Nb().screen.CursorMoves() - moves, 1u);

    std::vector<Event> texts = TextEvents();
    ASSERT_EQ(texts.size(), 11u);
    std::vector<std::string> rows = kUsage;
    // The credit has no expected text, so row 3 is taken from the screen. The comparison still
    // proves that the row went out whole, in one write, at the right place and colour.
    rows[2] = Row(3);
    ExpectRowsFromTopLeft(texts, rows, kGreyOnBlue);
    EXPECT_EQ(texts[10].a, 1u);
    EXPECT_EQ(texts[10].b, 11u);
    EXPECT_EQ(texts[10].text, "\n");
}

// Runs each TEST_P below once for each form, with the screen helpers of ScreensTest.
class MainScreenTest : public ScreensTest, public ::testing::WithParamInterface<int> {};

TEST_P(MainScreenTest, MatchesItsTableWithTheBannerInLightCyan)
{
    int form = GetParam();
    Litter();
    DrawMainScreen(static_cast<int16_t>(form));

    std::vector<std::string> rows = MainScreen(form);
    std::string row2 = With(rows[1], 4, kBanner);
    for (int r = 1; r <= 14; r++) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(Row(r), r == 2 ? row2 : rows[r - 1]);
        if (r == 2) {
            // The banner brings its own colour to columns 4 to 78 only; the frame and the blanks
            // around it on row 2 keep the white of the first drawing.
            ExpectRowAttrs(2, kWhiteOnBlue, 1, 3);
            ExpectRowAttrs(2, kCyanOnBlue, 4, 78);
            ExpectRowAttrs(2, kWhiteOnBlue, 79, 80);
        } else {
            ExpectRowAttrs(r, kWhiteOnBlue);
        }
    }
    ExpectUntouched(15, 25);
    EXPECT_EQ(ColoursInForce(), kCyanOnBlue);
}

TEST_P(MainScreenTest, IsOnePositionFourteenRowsThenTheBannerAt4And2)
{
    int form = GetParam();
    Litter();
    uint64_t moves = Nb().screen.CursorMoves();
    DrawMainScreen(static_cast<int16_t>(form));
    EXPECT_EQ(Nb().screen.CursorMoves() - moves, 2u);  // (1, 1), then the banner's (4, 2)

    std::vector<Event> texts = TextEvents();
    ASSERT_EQ(texts.size(), 15u);
    // The rows are compared with the old title still on row 2, because the banner is a separate
    // fifteenth write over it.
    ExpectRowsFromTopLeft(texts, MainScreen(form), kWhiteOnBlue);
    EXPECT_EQ(texts[14].a, 4u);
    EXPECT_EQ(texts[14].b, 2u);
    EXPECT_EQ(texts[14].c, kCyanOnBlue);
    EXPECT_EQ(texts[14].text, kBanner);
}

// The generator ends the test names in "logo" or "info" instead of an index.
INSTANTIATE_TEST_SUITE_P(BothForms, MainScreenTest, ::testing::Values(kFormLogo, kFormInfo),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == kFormLogo ? "logo" : "info");
                         });

TEST_F(ScreensTest, ProgressRowIsMainScreenRow11)
{
    // Index 10 is row 11, the shaded bar between its side lines. That row is the same in both
    // forms, so either argument would do here.
    EXPECT_EQ(std::string(szProgressRow), MainScreen(0)[10]);
}

TEST_F(ScreensTest, InformationFormOverTheLogoLeavesNoBlockLetter)
{
    DrawMainScreen(kFormLogo);
    // Makes sure the logo really put blocks on the screen; without them the later search for
    // leftovers would prove nothing.
    ASSERT_NE(Row(4).find('\xDB'), std::string::npos);

    DrawMainScreen(kFormInfo);

    std::vector<std::string> info = MainScreen(1);
    // Rows 4 to 9 are the ones that differ between the forms. The second drawing comes without a
    // clear, so it must cover every letter cell itself, blanks included.
    for (int r = 4; r <= 9; r++) {
        EXPECT_EQ(Row(r), info[r - 1]) << "row " << r;
        EXPECT_EQ(Row(r).find_first_of("\xDB\xB1"), std::string::npos) << "row " << r;
        ExpectRowAttrs(r, kWhiteOnBlue);
    }
}

TEST_F(ScreensTest, ShowStatusCoversOnlyItsTextAndThreeBlanks)
{
    SetFgColor(kYellow);
    SetBgColor(kBlue);

    ShowStatus(kStatusCol, kStatusRow, "0");
    ShowStatus(kStatusCol, kStatusRow, "1");
    // One character and three blanks cover columns 4 to 7 in yellow on blue (0x1E). Column 8 still
    // has the colour it had before, so the write stopped there.
    EXPECT_EQ(Cells(4, 13, 4), "1   ");
    for (int c = 4; c <= 7; c++) EXPECT_EQ(Attr(c, 13), 0x1E);
    EXPECT_EQ(Attr(8, 13), kGreyOnBlack);

    const std::string stage = "Erasing the flash...";  // 20 characters
    ShowStatus(kStatusCol, kStatusRow, stage.c_str());
    ShowStatus(kStatusCol, kStatusRow, "12");
    // The stage text filled columns 4 to 23 and its blanks 24 to 26. "12" and three blanks replace
    // columns 4 to 8, so the other 15 characters stay from column 9 on: a short status does not
    // wipe a longer one.
    EXPECT_EQ(Cells(4, 13, 5), "12   ");
    EXPECT_EQ(Cells(9, 13, 15), stage.substr(5));
    EXPECT_EQ(Cells(9 + 15, 13, 3), "   ");
}

}  // namespace
