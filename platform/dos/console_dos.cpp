// The DOS console: cells written straight into the colour text buffer, the
// cursor kept through the BIOS.
#include "platform/dos/console_dos.h"

#include "platform/backend.h"
#include "platform/dos/gate.h"

namespace {

// Text goes into video memory at the position held in g_cursor, and the BIOS cursor follows once,
// at the end of each write. Positions count from 1 here but from 0 in the BIOS. ForgetCursor marks
// the held position stale, so the next write reads it back first.
const uint16_t kTextBuffer = 0xB800;
const int16_t kColumns = 80;
const int16_t kRows = 25;
const uint16_t kBlankCell = 0x0720;  // a space in light grey on black

struct CursorState {
    int16_t iCol;
    int16_t iRow;
    bool bKnown;
};

CursorState g_cursor = {1, 1, false};

// Two bytes a cell, rows end to end: column 80 of row 25 gives (24 * 80 + 79) * 2 = 3998.
uint16_t CellOffset(int16_t iCol, int16_t iRow)
{
    return static_cast<uint16_t>(((iRow - 1) * kColumns + (iCol - 1)) * 2);
}

void PlaceBiosCursor()
{
    DosRegs r = NewRegs(0x0200);
    r.edx = static_cast<uint16_t>((g_cursor.iRow - 1) << 8 | (g_cursor.iCol - 1));
    DosInterrupt10(&r);
}

void LearnCursor()
{
    DosRegs r = NewRegs(0x0300);
    DosInterrupt10(&r);
    int16_t iRow = static_cast<int16_t>(((r.edx >> 8) & 0xFF) + 1);
    int16_t iCol = static_cast<int16_t>((r.edx & 0xFF) + 1);
    // A screen with more than 25 rows may report a lower one; clamping keeps CellOffset within the
    // 80 by 25 cells.
    g_cursor.iRow = iRow >= 1 && iRow <= kRows ? iRow : kRows;
    g_cursor.iCol = iCol >= 1 && iCol <= kColumns ? iCol : 1;
    g_cursor.bKnown = true;
}

}  // namespace

void ForgetCursor()
{
    g_cursor.bKnown = false;
}

void BackendSetCursor(int16_t iCol, int16_t iRow)
{
    g_cursor.iCol = iCol;
    g_cursor.iRow = iRow;
    g_cursor.bKnown = true;
    PlaceBiosCursor();
}

void BackendConWrite(const char* pb, uint16_t wLength, uint8_t bAttr)
{
    if (!g_cursor.bKnown) LearnCursor();
    PutText(&g_cursor.iCol, &g_cursor.iRow, pb, wLength, bAttr);
    PlaceBiosCursor();
}

void BackendPutCell(int16_t iCol, int16_t iRow, uint8_t bChar, uint8_t bAttr)
{
    FarPokeWord(kTextBuffer, CellOffset(iCol, iRow), static_cast<uint16_t>(bAttr << 8 | bChar));
}

void BackendScrollUp()
{
    for (uint16_t w = CellOffset(1, 2); w < CellOffset(1, kRows + 1); w += 2) {
        FarPokeWord(kTextBuffer, static_cast<uint16_t>(w - kColumns * 2), FarPeekWord(kTextBuffer, w));
    }
    for (int16_t iCol = 1; iCol <= kColumns; iCol++) FarPokeWord(kTextBuffer, CellOffset(iCol, kRows), kBlankCell);
}
