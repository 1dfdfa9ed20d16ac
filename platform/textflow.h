// How the PC's text screen of 80 x 25 cells takes bytes written at its
// cursor: CR goes to column 1, LF one row down in the same column, a write
// past column 80 goes on in column 1 of the next row, and a row past the
// 25th scrolls the screen up one row. The one rule for the programs' console
// (PutText in platform/console.cpp, over the backends' cells) and for the
// simulated screen's own writes (DOS's standard output, a trace played back).
#pragma once

#include <cstdint>

// Writes length bytes at the cursor (*piCol, *piRow), counted from 1, and
// moves the cursor on past them; putCell(iCol, iRow, bChar, bAttr) puts a
// cell, scrollUp() moves every row up by one and blanks the bottom one.
template <class Length, class PutCell, class ScrollUp>
void FlowText(int16_t* piCol, int16_t* piRow, const char* pb, Length length, uint8_t bAttr, PutCell putCell,
              ScrollUp scrollUp)
{
    const int16_t kColumns = 80;
    const int16_t kRows = 25;
    for (Length i = 0; i < length; i++) {
        uint8_t c = static_cast<uint8_t>(pb[i]);
        bool bLineFeed = c == 0x0A;
        if (c == 0x0D) {
            *piCol = 1;
        } else if (!bLineFeed) {
            putCell(*piCol, *piRow, c, bAttr);
            if (++*piCol > kColumns) {
                *piCol = 1;
                bLineFeed = true;
            }
        }
        if (!bLineFeed) continue;
        if (*piRow < kRows) {
            ++*piRow;
        } else {
            scrollUp();
        }
    }
}
