// The flasher's screens: the clear, the usage screen and the main screen.
//
// Every row is an 80-character code page 437 constant, built at compile time
// from the texts at their columns, so the source reads like the screen. A
// screen is drawn from one position: each full row wraps the cursor to the
// start of the next one.
#include "common/screens.h"

#include <cstddef>

#include "platform/platform.h"

namespace {

const int16_t kRowChars = 80;

// Code page 437 frame and fill characters.
const char kDoubleTopLeft = '\xC9';
const char kDoubleTopRight = '\xBB';
const char kDoubleBottomLeft = '\xC8';
const char kDoubleBottomRight = '\xBC';
const char kDoubleHorizontal = '\xCD';
const char kDoubleVertical = '\xBA';
const char kDoubleTeeRight = '\xCC';  // the double side with a double rule leaving it
const char kDoubleTeeLeft = '\xB9';
const char kDoubleTeeSingleRight = '\xC7';  // the double side with a single rule
const char kDoubleTeeSingleLeft = '\xB6';
const char kSingleTopLeft = '\xDA';
const char kSingleTopRight = '\xBF';
const char kSingleBottomLeft = '\xC0';
const char kSingleBottomRight = '\xD9';
const char kSingleHorizontal = '\xC4';
const char kBullet = '\xF9';
const char kFullBlock = '\xDB';
const char kMediumShade = '\xB1';

struct ScreenRow {
    char ach[kRowChars + 1];
};

// One piece of a row: a text from its first column, or one character
// repeated over a range of columns.
struct Piece {
    int16_t iFirst;
    int16_t iLast;
    char ch;
    const char* sz;
};

constexpr Piece At(int16_t iCol, const char* sz)
{
    return Piece{iCol, 0, 0, sz};
}

constexpr Piece Run(int16_t iFirst, int16_t iLast, char ch)
{
    return Piece{iFirst, iLast, ch, nullptr};
}

// Not constexpr: reaching it while a row is built stops the compilation.
void PieceOffTheRow() {}

constexpr void Put(ScreenRow& row, int16_t iCol, char ch)
{
    if (iCol < 1 || iCol > kRowChars) PieceOffTheRow();
    row.ach[iCol - 1] = ch;
}

// Pieces go only on blanks, so one that runs into another or into the frame
// stops the compilation too.
constexpr void PutOnBlank(ScreenRow& row, int16_t iCol, char ch)
{
    if (iCol < 1 || iCol > kRowChars || row.ach[iCol - 1] != ' ') PieceOffTheRow();
    row.ach[iCol - 1] = ch;
}

constexpr void Lay(ScreenRow& row, const Piece& piece)
{
    if (piece.sz == nullptr) {
        for (int16_t i = piece.iFirst; i <= piece.iLast; i++) PutOnBlank(row, i, piece.ch);
        return;
    }
    for (int16_t i = 0; piece.sz[i] != 0; i++) PutOnBlank(row, static_cast<int16_t>(piece.iFirst + i), piece.sz[i]);
}

// Blanks between the two frame characters, then the pieces laid over them.
template <typename... Pieces>
constexpr ScreenRow MakeRow(char chLeft, char chRight, Pieces... pieces)
{
    ScreenRow row{};
    for (int16_t i = 1; i <= kRowChars; i++) Put(row, i, ' ');
    Put(row, 1, chLeft);
    Put(row, kRowChars, chRight);
    (Lay(row, pieces), ...);
    row.ach[kRowChars] = 0;
    return row;
}

// A row between the double sides of the frame.
template <typename... Pieces>
constexpr ScreenRow Framed(Pieces... pieces)
{
    return MakeRow(kDoubleVertical, kDoubleVertical, pieces...);
}

// A horizontal rule across the whole row.
constexpr ScreenRow Rule(char chLeft, char chFill, char chRight)
{
    return MakeRow(chLeft, chRight, Run(2, kRowChars - 1, chFill));
}

// A row of the block-letter logo, drawn with '#' for a full block and ':'
// for the shade that ends each stroke; szPicture covers columns 2 to 79.
constexpr ScreenRow LogoRow(const char* szPicture)
{
    ScreenRow row = Framed();
    int16_t iCol = 2;
    for (int16_t i = 0; szPicture[i] != 0; i++, iCol++) {
        char ch = szPicture[i];
        Put(row, iCol, ch == '#' ? kFullBlock : ch == ':' ? kMediumShade : ch);
    }
    if (iCol != kRowChars) PieceOffTheRow();
    return row;
}

template <size_t N>
constexpr bool EveryRowIsFull(const ScreenRow (&aRows)[N])
{
    for (const ScreenRow& row : aRows) {
        for (int16_t i = 0; i < kRowChars; i++) {
            if (row.ach[i] == 0) return false;
        }
        if (row.ach[kRowChars] != 0) return false;
    }
    return true;
}

constexpr ScreenRow kBlankRow = MakeRow(' ', ' ');

constexpr ScreenRow kUsageRows[] = {
    Rule(kDoubleTopLeft, kDoubleHorizontal, kDoubleTopRight),
    Framed(At(4, "Flash Memory Download Utility for 2'nd EC"), At(69, "Rev : 1.0")),
    Framed(At(4, "Service flashing tool for the second embedded controller"), At(69, "2012/10/03")),
    Rule(kDoubleTeeSingleRight, kSingleHorizontal, kDoubleTeeSingleLeft),
    Framed(),
    Framed(At(4, "USAGE : ZORNAVEX romfile")),
    Framed(),
    Framed(At(10, "romfile - Specify the file to flash")),
    Framed(),
    Rule(kDoubleBottomLeft, kDoubleHorizontal, kDoubleBottomRight),
};

constexpr ScreenRow kMainHeadRows[] = {
    Rule(kDoubleTopLeft, kDoubleHorizontal, kDoubleTopRight),
    Framed(At(4, "Flash Memory Download Utility for 2'nd EC        Revision : 1.0  2012/10/03")),
    Rule(kDoubleTeeRight, kDoubleHorizontal, kDoubleTeeLeft),
};

// Rows 4 to 9, form 0.
constexpr ScreenRow kLogoRows[] = {
    LogoRow("    ##:   ##:   ########:   #######:        ##:       ########:   ########:   "),
    LogoRow("    ##:   ##:   ##:   ##:   ##:   ##:      ####:         ##:      #:          "),
    LogoRow("    ##:   ##:   ########:   ##:   ##:     ##: ##:        ##:      #######:    "),
    LogoRow("    ##:   ##:   ##:         ##:   ##:    ########:       ##:      #:          "),
    LogoRow("    ########:   ##:         #######:    ##:     ##:      ##:      ########:   "),
    Framed(),
};

// Rows 4 to 9, form 1.
constexpr ScreenRow kInfoRows[] = {
    Framed(At(4, "File Name :"), At(42, "Project Name :")),
    Framed(At(4, "Check Sum :"), At(42, "Old QRX Ver  :")),
    Framed(At(42, "Update Ver   :")),
    Framed(At(4, "Erase Blocks"), Run(17, 32, kBullet)),
    Framed(At(4, "Program Data"), Run(17, 32, kBullet)),
    Framed(At(4, "Verify  Data"), Run(17, 32, kBullet), At(42, "Flash Bytes  :")),
};

// Rows 10 and 12 to 14; row 11, the empty progress bar, is szProgressRow.
constexpr ScreenRow kBarTopRow =
    Framed(Run(3, 3, kSingleTopLeft), Run(4, 77, kSingleHorizontal), Run(78, 78, kSingleTopRight));
constexpr ScreenRow kMainFootRows[] = {
    Framed(Run(3, 3, kSingleBottomLeft), Run(4, 77, kSingleHorizontal), Run(78, 78, kSingleBottomRight)),
    Framed(),  // the status row
    Rule(kDoubleBottomLeft, kDoubleHorizontal, kDoubleBottomRight),
};

const char szBanner[] = "Flash Utility for 2'nd EC QRX8587               Revision : 1.0C  2014/10/27";
const int16_t kBannerCol = 4, kBannerRow = 2;

static_assert(EveryRowIsFull({kBlankRow, kBarTopRow}), "a screen row is 80 characters");
static_assert(EveryRowIsFull(kUsageRows), "a screen row is 80 characters");
static_assert(EveryRowIsFull(kMainHeadRows), "a screen row is 80 characters");
static_assert(EveryRowIsFull(kLogoRows), "a screen row is 80 characters");
static_assert(EveryRowIsFull(kInfoRows), "a screen row is 80 characters");
static_assert(EveryRowIsFull(kMainFootRows), "a screen row is 80 characters");
static_assert(sizeof kUsageRows / sizeof kUsageRows[0] == 10, "the usage screen has 10 rows");
static_assert(sizeof kLogoRows == sizeof kInfoRows, "both forms cover rows 4 to 9");
static_assert(sizeof szBanner - 1 == 75, "the banner covers columns 4 to 78");

// Rows go through "%s" so that no byte of theirs is read as a conversion.
void WriteRow(const char* szRow)
{
    ConWrite("%s", szRow);
}

template <size_t N>
void WriteRows(const ScreenRow (&aRows)[N])
{
    for (const ScreenRow& row : aRows) WriteRow(row.ach);
}

}  // namespace

void ClearScreen()
{
    SetFgColor(kLightGrey);
    SetBgColor(kBlack);
    // Row 25 keeps what it has; the cursor ends at its start.
    for (int16_t iRow = 1; iRow <= 24; iRow++) {
        GotoCell(1, iRow);
        WriteRow(kBlankRow.ach);
    }
}

void DrawUsage()
{
    SetBgColor(kBlue);
    SetFgColor(kLightGrey);
    GotoCell(1, 1);
    WriteRows(kUsageRows);
    ConWrite("\n");
}

void DrawMainScreen(int16_t iForm)
{
    SetBgColor(kBlue);
    SetFgColor(kWhite);
    GotoCell(1, 1);
    WriteRows(kMainHeadRows);
    if (iForm == kFormInfo) {
        WriteRows(kInfoRows);
    } else {
        WriteRows(kLogoRows);
    }
    WriteRow(kBarTopRow.ach);
    WriteRow(szProgressRow);
    WriteRows(kMainFootRows);

    SetFgColor(kLightCyan);
    GotoCell(kBannerCol, kBannerRow);
    WriteRow(szBanner);
}
