// The two print helpers every screen writer uses, and the progress row.
#include <cstdarg>

#include "common/places.h"
#include "platform/platform.h"

// Three frame characters, 74 shade cells for columns 4 to 77, three more frame characters: 80 in
// all.
const char szProgressRow[] =
    "\xBA \xB3"
    "\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0"
    "\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0\xB0"
    "\xB3 \xBA";

// The 81st byte is the terminating zero.
static_assert(sizeof szProgressRow == 81, "a screen row is 80 characters");

void ShowStatus(int16_t iCol, int16_t iRow, const char* szText)
{
    GotoCell(iCol, iRow);
    // The trailing blanks wipe up to three characters left by a longer earlier text.
    ConWrite("%s   ", szText);
}

void PrintAt(int16_t iCol, int16_t iRow, const char* szFormat, ...)
{
    GotoCell(iCol, iRow);
    va_list args;
    va_start(args, szFormat);
    ConWriteV(szFormat, args);
    va_end(args);
}
